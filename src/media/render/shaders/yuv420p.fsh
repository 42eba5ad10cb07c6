// Y, U and V from three single-channel textures (GL_RED or GL_LUMINANCE, read
// through .r either way) to RGB, studio-range BT.601 as the encoder produces.
#ifdef GL_ES
precision mediump float;
#endif
varying vec2 v_texCoord;
uniform sampler2D s_texture;
uniform sampler2D s_texture1;
uniform sampler2D s_texture2;

void main() {
    float luma = 1.164384 * (texture2D(s_texture, v_texCoord).r - 16.0 / 255.0);
    float cb = texture2D(s_texture1, v_texCoord).r - 128.0 / 255.0;
    float cr = texture2D(s_texture2, v_texCoord).r - 128.0 / 255.0;
    vec3 rgb = vec3(luma + 1.596027 * cr,
                    luma - 0.391762 * cb - 0.812968 * cr,
                    luma + 2.017232 * cb);
    gl_FragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
