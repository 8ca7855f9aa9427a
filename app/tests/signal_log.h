// Records every signal of one object in emission order, with its arguments
// and the thread that received it.
#pragma once

#include <QImage>
#include <QMetaMethod>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariant>
#include <QVector2D>
#include <QVector>

#include <string>
#include <vector>

#include "guimodel.h"

class SignalLog : public QObject {
public:
    struct Entry {
        QByteArray name;
        QVariantList args;
        QThread* thread;
    };

    // Automatic connections: signals emitted in another thread than the log's
    // are queued to it, as they are to any receiver in the GUI thread.
    explicit SignalLog(QObject* source) {
        const QMetaObject* meta = source->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() != QMetaMethod::Signal) continue;
            // Slot ids past QObject's own methods arrive in qt_metacall below.
            const int slot = QObject::staticMetaObject.methodCount() + int(watched_.size());
            watched_.push_back(method);
            QMetaObject::connect(source, i, this, slot, Qt::AutoConnection, nullptr);
        }
    }

    const std::vector<QMetaMethod>& watched() const { return watched_; }

    std::vector<Entry> entries() const {
        QMutexLocker lock(&mutex_);
        return entries_;
    }
    void clear() {
        QMutexLocker lock(&mutex_);
        entries_.clear();
    }

    // "Name(arg, arg)" per signal; doubles with 12 significant digits.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const Entry& e : entries()) {
            QStringList args;
            for (const QVariant& v : e.args) args << format(v);
            out.push_back((QString(e.name) + "(" + args.join(", ") + ")").toStdString());
        }
        return out;
    }

    int qt_metacall(QMetaObject::Call call, int id, void** argv) override {
        id = QObject::qt_metacall(call, id, argv);
        if (id < 0 || call != QMetaObject::InvokeMetaMethod) return id;
        const QMetaMethod& method = watched_.at(size_t(id));
        Entry entry{method.name(), {}, QThread::currentThread()};
        for (int p = 0; p < method.parameterCount(); ++p)
            entry.args << QVariant(method.parameterType(p), argv[p + 1]);
        QMutexLocker lock(&mutex_);
        entries_.push_back(entry);
        return -1;
    }

private:
    static QString format(const QVariant& v) {
        const int type = v.userType();
        if (type == QMetaType::Double || type == QMetaType::Float)
            return QString::number(v.toDouble(), 'g', 12);
        if (type == QMetaType::QVector2D) {
            const auto r = v.value<QVector2D>();
            return QString("%1x%2").arg(r.x()).arg(r.y());
        }
        if (type == QMetaType::QImage) {
            const auto image = v.value<QImage>();
            return QString("image %1x%2").arg(image.width()).arg(image.height());
        }
        if (type == qMetaTypeId<QVector<int>>()) {
            QStringList counts;
            for (int c : v.value<QVector<int>>()) counts << QString::number(c);
            return "[" + counts.join(",") + "]";
        }
        // By name: asking for the type's id here would register it, hiding a
        // model that forgot to.
        if (QByteArray(QMetaType::typeName(type)) == "view_preset_state_t")
            return QString::number(*static_cast<const view_preset_state_t*>(v.constData()));
        return v.toString();
    }

    std::vector<QMetaMethod> watched_;
    mutable QMutex mutex_;
    std::vector<Entry> entries_;
};
