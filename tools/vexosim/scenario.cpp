// Scripted pointer-data scenarios for the demo and the tests.
#include "vexosim.h"

#include <algorithm>
#include <cmath>

namespace vexosim {

namespace {

constexpr double kPi = 3.14159265358979323846;

uint32_t clampUnit(double v)
{
    return uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0));
}

// Position of a stylus along its stroke, t in 0..1: a wave across the canvas
// in the stylus's own horizontal band, so strokes of different styli never
// cross and each colour stays readable.
void strokePoint(int stylus, int styli, int stroke, unsigned seed, double t, uint32_t* x,
                 uint32_t* y)
{
    double band = (stylus + 0.5) / styli;
    double amplitude = 0.35 / styli;
    double phase = double((seed * 7919u + unsigned(stroke) * 104729u) % 628u) / 100.0;
    double waves = 1.5 + stroke;
    bool backwards = stroke % 2 == 1;
    double u = backwards ? 1.0 - t : t;
    *x = clampUnit(0.06 + 0.88 * u);
    *y = clampUnit(band + amplitude * std::sin(phase + waves * 2.0 * kPi * t));
}

// The gesture shown between rounds of strokes: a mix of multi-phase and
// single-shot gestures with the fields the demo puts into words.
void appendGesture(std::vector<std::vector<PointerRecord>>& frames, int which, uint8_t device)
{
    switch (which % 5) {
    case 0:  // pinch open: start, two updates, end
        frames.push_back({makeGesture(device, 0, 1, 1, 0, 0.01f, 0.0f)});
        frames.push_back({makeGesture(device, 0, 1, 2, 0, 0.02f, 0.0f)});
        frames.push_back({makeGesture(device, 0, 1, 2, 0, 0.02f, 0.0f)});
        frames.push_back({makeGesture(device, 0, 1, 3, 0, 0.0f, 0.0f)});
        break;
    case 1:  // single-shot drag to the right
        frames.push_back({makeGesture(device, 0, 6, 4, 2)});
        break;
    case 2:  // clockwise rotation
        frames.push_back({makeGesture(device, 0, 2, 1, 0, 0.0f, -0.5f)});
        frames.push_back({makeGesture(device, 0, 2, 3, 0, 0.0f, -0.5f)});
        break;
    case 3:  // two-finger tap
        frames.push_back({makeGesture(device, 0, 8, 4, 0)});
        break;
    default:  // three-finger drag upwards
        frames.push_back({makeGesture(device, 0, 4, 4, 3)});
        break;
    }
}

}  // namespace

std::vector<std::vector<PointerRecord>> touchSessionFrames(const TouchSessionOptions& o)
{
    const int styli = std::clamp(o.styli, 1, 7);
    const int points = std::max(o.pointsPerStroke, 2);
    const int strokes = std::max(o.strokesPerStylus, 0);
    std::vector<std::vector<PointerRecord>> frames;
    int gesturesLeft = std::max(o.gestures, 0);
    int gestureNo = 0;

    for (int stroke = 0; stroke < strokes; ++stroke) {
        // Every stylus first reports where it is, then goes down there.
        std::vector<PointerRecord> down;
        for (int s = 0; s < styli; ++s) {
            uint32_t x, y;
            strokePoint(s, styli, stroke, o.seed, 0.0, &x, &y);
            down.push_back(makeXY(o.device, uint8_t(s), x, y));
            down.push_back(makeTouchState(o.device, uint8_t(s), true));
        }
        frames.push_back(down);
        // All styli move together: one frame carries one point of each.
        for (int i = 1; i < points; ++i) {
            double t = double(i) / (points - 1);
            std::vector<PointerRecord> move;
            for (int s = 0; s < styli; ++s) {
                uint32_t x, y;
                strokePoint(s, styli, stroke, o.seed, t, &x, &y);
                move.push_back(makeXY(o.device, uint8_t(s), x, y));
            }
            frames.push_back(move);
        }
        std::vector<PointerRecord> up;
        for (int s = 0; s < styli; ++s)
            up.push_back(makeTouchState(o.device, uint8_t(s), false));
        frames.push_back(up);

        // Spread the gestures over the gaps between strokes.
        int gaps = strokes - stroke;
        int now = gaps > 0 ? (gesturesLeft + gaps - 1) / gaps : gesturesLeft;
        for (int g = 0; g < now; ++g)
            appendGesture(frames, gestureNo++, o.device);
        gesturesLeft -= now;
    }
    while (gesturesLeft-- > 0)
        appendGesture(frames, gestureNo++, o.device);
    if (o.exitAtEnd)
        frames.push_back({makeExitRequest(o.device)});
    return frames;
}

}  // namespace vexosim
