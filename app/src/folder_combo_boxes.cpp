/*
 * Fills two combo boxes from disk each time their popup opens. Both put their fixed entries ahead
 * of the folder's names and hand the list to relist, which swaps the items and restores the
 * selection by its text. Nothing is cached between popups.
 */
#include "folder_combo_boxes.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>

#include "view_animation.h"

const char* const SourceComboBox::kLiveEntry = "Live";
const char* const SourceComboBox::kRecordsDir = "Records";
const char* const ViewComboBox::kAnimsDir = ViewAnimation::kFolder;

QStringList folderEntriesOldestFirst(const QString& folder, QDir::Filters filters) {
    QFileInfoList entries =
        QDir(folder).entryInfoList(filters | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Equal times keep a stable, readable order: by name.
    std::sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime ta = a.lastModified(), tb = b.lastModified();
        return ta != tb ? ta < tb : a.fileName() < b.fileName();
    });
    QStringList names;
    for (const QFileInfo& entry : entries) names << entry.fileName();
    return names;
}

namespace {

// Lists the entries again; the entry shown before stays selected when it is
// still there (otherwise the first one is).
void relist(QComboBox* box, const QStringList& entries) {
    // Read before clear(), which empties the current text.
    const QString shown = box->currentText();
    box->clear();
    box->addItems(entries);
    const int index = box->findText(shown);
    // Adding to the emptied box has already selected entry 0, so a hit at 0 and a miss (-1) need
    // nothing more; a hit at 3 moves the selection there.
    if (index > 0) box->setCurrentIndex(index);
}

}  // namespace

SourceComboBox::SourceComboBox(QWidget* parent) : QComboBox(parent) {}

void SourceComboBox::showPopup() {
    // Listed before the base call, so that the popup opens with the new items.
    relist(this, QStringList{kLiveEntry} + folderEntriesOldestFirst(kRecordsDir, QDir::Dirs));
    QComboBox::showPopup();
}

// If "Live" was selected, the oldest recording takes its place.
void SourceComboBox::listRecordings() { relist(this, folderEntriesOldestFirst(kRecordsDir, QDir::Dirs)); }

const QStringList& ViewComboBox::fixedEntries() {
    static const QStringList entries{"None", "-45,0", "+45,0", "-90,0", "+90,0", "0,+45", "0,-45"};
    return entries;
}

ViewComboBox::ViewComboBox(QWidget* parent) : QComboBox(parent) {}

void ViewComboBox::showPopup() {
    relist(this, fixedEntries() + folderEntriesOldestFirst(kAnimsDir, QDir::Files | QDir::NoSymLinks));
    QComboBox::showPopup();
}
