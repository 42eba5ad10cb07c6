// Y, U and V from three single-channel textures (GL_RED or GL_LUMINANCE, read
// through .r either way) to RGB with the picture's own conversion: its range
// (studio or full) and matrix (BT.601, BT.709, ...), set per picture.
#ifdef GL_ES
precision mediump float;
#endif
varying vec2 v_texCoord;
uniform sampler2D s_texture;
uniform sampler2D s_texture1;
uniform sampler2D s_texture2;
uniform mat3 u_yuvToRgb;
uniform vec3 u_yuvOffset;

void main() {
    vec3 yuv = vec3(texture2D(s_texture, v_texCoord).r,
                    texture2D(s_texture1, v_texCoord).r,
                    texture2D(s_texture2, v_texCoord).r) - u_yuvOffset;
    gl_FragColor = vec4(clamp(u_yuvToRgb * yuv, 0.0, 1.0), 1.0);
}
