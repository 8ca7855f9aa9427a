// The two transforms of the 3-D view: the camera (world to camera) and the
// cloud's placement (model to world), each with its matrix cached until the
// next change.
#pragma once

#include <QMatrix4x4>
#include <QQuaternion>
#include <QVector3D>

class ViewCamera {
public:
    static const QVector3D LocalForward;  // (0, 0, -1)
    static const QVector3D LocalUp;       // (0, 1, 0)
    static const QVector3D LocalRight;    // (1, 0, 0)

    void translate(const QVector3D& step);
    void setTranslation(const QVector3D& translation);
    const QVector3D& translation() const { return translation_; }
    const QQuaternion& rotation() const { return rotation_; }

    // The local directions turned by the camera's rotation.
    QVector3D forward() const { return rotation_.rotatedVector(LocalForward); }
    QVector3D up() const { return rotation_.rotatedVector(LocalUp); }
    QVector3D right() const { return rotation_.rotatedVector(LocalRight); }

    // worldToCamera: rotate by the inverse rotation, then move by -translation.
    const QMatrix4x4& toMatrix() const;

private:
    QVector3D translation_;
    QQuaternion rotation_;
    mutable QMatrix4x4 matrix_;
    mutable bool dirty_ = true;
};

class ModelTransform {
public:
    void translate(const QVector3D& step);
    void setTranslation(const QVector3D& translation);
    // Component-wise.
    void scale(const QVector3D& factors);
    // Turns the current rotation further: rotation = turn x rotation.
    void rotate(const QQuaternion& turn);
    void rotate(float degrees, const QVector3D& axis) { rotate(QQuaternion::fromAxisAndAngle(axis, degrees)); }
    void setRotation(const QQuaternion& rotation);

    const QVector3D& translation() const { return translation_; }
    const QVector3D& scaling() const { return scale_; }
    const QQuaternion& rotation() const { return rotation_; }

    // modelToWorld: scale, then rotate, then translate.
    const QMatrix4x4& toMatrix() const;

private:
    QVector3D translation_;
    QVector3D scale_{1, 1, 1};
    QQuaternion rotation_;
    mutable QMatrix4x4 matrix_;
    mutable bool dirty_ = true;
};
