#version 330
flat in highp vec4 vColor;
out highp vec4 fColor;

void main()
{
    fColor = vColor;
}
