#pragma once
// The grabber's fragment programs (GLSL 1.20 on a compatibility-profile context). The two
// channel programs are used on the cards that need the reversed pixel format; the four
// RGB-to-4:2:2 programs sample the left and right RGB pixel of each output texel and write Y'
// of each and the averages of their Cb and Cr.

namespace ScreenGrabberShaders {

inline constexpr const char* rgba2grabShader =
    "uniform sampler2DRect tex;void main(){\tvec4 pix = texture2DRect(tex,gl_TexCoord[0].xy);\tgl_FragColor = pix.grab;}";

inline constexpr const char* grabBlendShader =
    "uniform sampler2DRect base;uniform sampler2DRect src;void main(){\tvec2 base_pixel_location = "
    "gl_TexCoord[0].xy+vec2(0,-0.1);\tvec4 base_pixel = texture2DRect(base,base_pixel_location);\tvec4 src_pixel = "
    "texture2DRect(src,gl_TexCoord[1].xy);\tfloat mix = src_pixel[2] * gl_Color[3];\tvec4 pix = mix * "
    "src_pixel+(1.0 - mix)*base_pixel;\tgl_FragColor = pix;}";

#define GLIMTRA_YUV_MATRICES                                                                                   \
    "const mat3 rgb2yuvMult601YCbCr = mat3(0.25679, -0.1482, 0.43921, 0.50413, -0.291, -0.3678, 0.09791, 0.43921, -0.0712);" \
    "const mat3 rgb2yuvMult709 = mat3(0.1826, -0.1006, 0.4392, 0.6142, -0.3386, -0.3989, 0.0620, 0.4388, -0.0403);"

// BT.709 luma weighs green with 0.7152 x 219/255 = 0.6142 (not 0.6124).
// The matrices are given column by column: column k holds the weights of input channel k, so
// that matrix * rgb gives (Y', Cb, Cr).
inline constexpr const char* rgb2yuvShader =
    "uniform sampler2DRect tex;" GLIMTRA_YUV_MATRICES
    "void main(){\tvec2 p = gl_TexCoord[0].xy;"
    "\tvec3 l = rgb2yuvMult601YCbCr * texture2DRect(tex, p + vec2(-0.5, 0.0)).rgb + vec3(0.06274509804, 0.5, 0.5);"
    "\tvec3 r = rgb2yuvMult601YCbCr * texture2DRect(tex, p + vec2(0.5, 0.0)).rgb + vec3(0.06274509804, 0.5, 0.5);"
    "\tgl_FragColor = vec4(l.x, (l.z + r.z) * 0.5, r.x, (l.y + r.y) * 0.5);}";

inline constexpr const char* grab2yuvShader =
    "uniform sampler2DRect tex;" GLIMTRA_YUV_MATRICES
    "void main(){\tvec2 p = gl_TexCoord[0].xy;"
    "\tvec3 l = rgb2yuvMult601YCbCr * texture2DRect(tex, p + vec2(-0.5, 0.0)).gra + vec3(0.06274509804, 0.5, 0.5);"
    "\tvec3 r = rgb2yuvMult601YCbCr * texture2DRect(tex, p + vec2(0.5, 0.0)).gra + vec3(0.06274509804, 0.5, 0.5);"
    "\tgl_FragColor = vec4((l.z + r.z) * 0.5, l.x, (l.y + r.y) * 0.5, r.x);}";

#define GLIMTRA_YUV_CORRECTION                                                                                 \
    "uniform float gamma;uniform bool useRec709;uniform bool colourCorrect;uniform bool gammaCorrect;"         \
    "uniform mat3 displayMat;uniform mat3 rec709MatInv;uniform mat3 d65CAMat;"                                 \
    "float toLinear(float x){ return x <= 0.018 ? x / 4.5 : pow((x + 0.099) / 1.099, gamma); }"               \
    "float toVideo(float x){ return x <= 0.018 ? 4.5 * x : 1.099 * pow(x, 0.45) - 0.099; }"                   \
    "vec3 convert(vec3 c, vec3 offsets){"                                                                      \
    "\tif (gammaCorrect || colourCorrect) c = vec3(toLinear(c.r), toLinear(c.g), toLinear(c.b));"              \
    "\tif (colourCorrect) { c = displayMat * c; c = d65CAMat * c; c = rec709MatInv * c; }"                     \
    "\tif (gammaCorrect || colourCorrect) c = vec3(toVideo(c.r), toVideo(c.g), toVideo(c.b));"                 \
    "\treturn (useRec709 ? rgb2yuvMult709 * c : rgb2yuvMult601YCbCr * c) + offsets;}"

inline constexpr const char* rgb2yuvShaderCC =
    "uniform sampler2DRect tex;" GLIMTRA_YUV_MATRICES GLIMTRA_YUV_CORRECTION
    "void main(){\tvec2 p = gl_TexCoord[0].xy;\tvec3 o = vec3(0.06274509804, 0.5, 0.5);"
    "\tvec3 l = convert(texture2DRect(tex, p + vec2(-0.5, 0.0)).rgb, o);"
    "\tvec3 r = convert(texture2DRect(tex, p + vec2(0.5, 0.0)).rgb, o);"
    "\tgl_FragColor = vec4(l.x, (l.z + r.z) * 0.5, r.x, (l.y + r.y) * 0.5);}";

inline constexpr const char* grab2yuvShaderCC =
    "uniform sampler2DRect tex;" GLIMTRA_YUV_MATRICES GLIMTRA_YUV_CORRECTION
    "void main(){\tvec2 p = gl_TexCoord[0].xy;\tvec3 o = vec3(0.06274509804, 0.5, 0.5);"
    "\tvec3 l = convert(texture2DRect(tex, p + vec2(-0.5, 0.0)).gra, o);"
    "\tvec3 r = convert(texture2DRect(tex, p + vec2(0.5, 0.0)).gra, o);"
    "\tgl_FragColor = vec4((l.z + r.z) * 0.5, l.x, (l.y + r.y) * 0.5, r.x);}";

#undef GLIMTRA_YUV_MATRICES
#undef GLIMTRA_YUV_CORRECTION

} // namespace ScreenGrabberShaders
