#version 120
// Right click: two rings, the second half a beat behind, both fading out over the second.
// Inputs: color (the rings' colour).
uniform float patchTime;
uniform vec2 patchSize;
uniform vec4 color = vec4(0.2, 0.6, 1.0, 1.0);

float ringAt(float r, float radius) { return 1.0 - smoothstep(0.0, 0.08, abs(r - radius)); }

void main()
{
    float t = clamp(patchTime, 0.0, 1.0);
    vec2 p = gl_FragCoord.xy - patchSize * 0.5;
    float r = length(p) / (0.5 * min(patchSize.x, patchSize.y));
    float rings = max(ringAt(r, mix(0.15, 0.85, t)), ringAt(r, mix(0.05, 0.6, t)));
    float a = rings * (1.0 - t) * color.a;
    gl_FragColor = vec4(color.rgb * a, a);
}
