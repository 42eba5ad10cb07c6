// Places the picture quad in a viewport that has the turned picture's extent:
// the quad is turned by `a` degrees counter-clockwise about the centre, scaled
// by `s` and moved by (x, y) in clip units. The viewport's pixel size keeps a
// quarter turn free of distortion: the unturned picture is as wide as the
// viewport is high.
attribute vec2 a_position;
attribute vec2 a_texCoord;
attribute float a_viewWidth;
attribute float a_viewHeight;
attribute float x;
attribute float y;
attribute float a;
attribute float s;
varying vec2 v_texCoord;

void main() {
    float rad = radians(a);
    float c = cos(rad);
    float sn = sin(rad);
    vec2 halfView = 0.5 * vec2(a_viewWidth, a_viewHeight);
    vec2 halfPicture = 0.5 * vec2(a_viewWidth * abs(c) + a_viewHeight * abs(sn),
                                  a_viewWidth * abs(sn) + a_viewHeight * abs(c));
    vec2 p = a_position * halfPicture;
    vec2 turned = vec2(c * p.x - sn * p.y, sn * p.x + c * p.y);
    gl_Position = vec4(turned * s / halfView + vec2(x, y), 0.0, 1.0);
    // Row 0 of the textures is the picture's top line.
    v_texCoord = vec2(a_texCoord.x, 1.0 - a_texCoord.y);
}
