/*
 * Keeps camera and model placement as separate parts; a change sets dirty_, and toMatrix()
 * rebuilds the cached matrix only then, so this const call can write members.
 */
#include "view_transforms.h"

const QVector3D ViewCamera::LocalForward(0, 0, -1);
const QVector3D ViewCamera::LocalUp(0, 1, 0);
const QVector3D ViewCamera::LocalRight(1, 0, 0);

void ViewCamera::translate(const QVector3D& step) {
    translation_ += step;
    dirty_ = true;
}

void ViewCamera::setTranslation(const QVector3D& translation) {
    translation_ = translation;
    dirty_ = true;
}

const QMatrix4x4& ViewCamera::toMatrix() const {
    if (dirty_) {
        matrix_.setToIdentity();
        // The inverse of the camera's placement, for a unit rotation_: unrotated at z = 5, it
        // takes a point at z = 0 to -5.
        matrix_.rotate(rotation_.conjugated());
        matrix_.translate(-translation_);
        dirty_ = false;
    }
    return matrix_;
}

void ModelTransform::translate(const QVector3D& step) {
    translation_ += step;
    dirty_ = true;
}

void ModelTransform::setTranslation(const QVector3D& translation) {
    translation_ = translation;
    dirty_ = true;
}

void ModelTransform::scale(const QVector3D& factors) {
    scale_ *= factors;
    dirty_ = true;
}

void ModelTransform::rotate(const QQuaternion& turn) {
    // On the left, so the new turn acts after the earlier ones, about the fixed axes.
    rotation_ = turn * rotation_;
    dirty_ = true;
}

void ModelTransform::setRotation(const QQuaternion& rotation) {
    rotation_ = rotation;
    dirty_ = true;
}

const QMatrix4x4& ModelTransform::toMatrix() const {
    if (dirty_) {
        matrix_.setToIdentity();
        // The last factor acts first: points are scaled, then rotated, then moved.
        matrix_.translate(translation_);
        matrix_.rotate(rotation_);
        matrix_.scale(scale_);
        dirty_ = false;
    }
    return matrix_;
}
