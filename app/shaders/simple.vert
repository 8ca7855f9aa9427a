#version 330
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color;
out vec4 vColor;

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
