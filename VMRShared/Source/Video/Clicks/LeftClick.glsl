#version 120
// Left click: one ring that grows from the click and fades out over the second.
// Inputs: color (the ring's colour).
uniform float patchTime;
uniform vec2 patchSize;
uniform vec4 color = vec4(1.0, 0.85, 0.0, 1.0);

void main()
{
    float t = clamp(patchTime, 0.0, 1.0);
    vec2 p = gl_FragCoord.xy - patchSize * 0.5;
    float r = length(p) / (0.5 * min(patchSize.x, patchSize.y));
    float radius = mix(0.15, 0.85, t);
    float ring = 1.0 - smoothstep(0.0, 0.1, abs(r - radius));
    float a = ring * (1.0 - t) * color.a;
    gl_FragColor = vec4(color.rgb * a, a);
}
