// The main window's two combo boxes whose lists come from folders of the
// working directory: each popup lists the folder again, oldest first, so a
// recording or an animation made meanwhile shows up. The selection is kept
// when its entry is still listed.
#pragma once

#include <QComboBox>
#include <QDir>
#include <QStringList>

// Names of the folder's entries that pass the filters (never "." and ".."),
// oldest modification first; a missing folder lists nothing.
QStringList folderEntriesOldestFirst(const QString& folder, QDir::Filters filters);

// "Live", then the recordings: the sub-folders of "Records", links to folders
// too (a recording kept on another disk).
class SourceComboBox : public QComboBox {
    Q_OBJECT

public:
    static const char* const kLiveEntry;    // "Live"
    static const char* const kRecordsDir;   // "Records"

    explicit SourceComboBox(QWidget* parent = nullptr);
    void showPopup() override;
    // The recordings alone, without "Live" (no camera to start).
    void listRecordings();
};

// "None", the six viewpoint presets, then the view animations: the files of
// "Anims" (a link in a file's place is not one).
class ViewComboBox : public QComboBox {
    Q_OBJECT

public:
    static const QStringList& fixedEntries();
    static const char* const kAnimsDir;  // "Anims"

    explicit ViewComboBox(QWidget* parent = nullptr);
    void showPopup() override;
};
