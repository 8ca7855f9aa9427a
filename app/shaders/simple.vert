#version 330
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color;
// Flat: a point takes its vertex's colour whatever the qualifier (and both
// ends of a cross line share theirs), but the software renderer then sets up
// and shades each point without interpolation.
flat out vec4 vColor;

uniform mat4 modelToWorld;
uniform mat4 worldToCamera;
uniform mat4 cameraToView;
uniform float pointSize;

void main()
{
    gl_Position = cameraToView * (worldToCamera * (modelToWorld * vec4(position, 1.0)));
    gl_PointSize = pointSize;
    // Alpha 0 marks a pixel without a point: drawn black.
    vColor = vec4(color.rgb, 1.0) * color.a;
}
