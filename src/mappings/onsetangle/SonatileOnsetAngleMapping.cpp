/*
 * Derives a finger's sliding speed at the note-on from recent touch frames and turns a fast slide
 * into a short pitch scoop. onTrigger() fills history_, and measureOnset() reads it under the same
 * lock, then publishes depth, start and duration through atomics and asks the scheduler for a run.
 * process() computes the scoop from those three values and keeps itself running until a closing 0
 * has been sent.
 */
#include "mappings/onsetangle/SonatileOnsetAngleMapping.h"

#include "core/LogSink.h"
#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKeyboard.h"

#include <algorithm>
#include <cmath>
#include <limits>

SonatileOnsetAngleMapping::SonatileOnsetAngleMapping(PianoKeyboard& keyboard,
                                                     MappingFactory* factory, int noteNumber,
                                                     Node<KeyTouchFrame>* touchBuffer,
                                                     Node<float>* positionBuffer,
                                                     KeyPositionTracker* positionTracker)
    : SonatileBaseMapping(keyboard, factory, noteNumber, touchBuffer, positionBuffer,
                          positionTracker, true),
      scoopStart_(std::numeric_limits<double>::quiet_NaN()) {}

SonatileOnsetAngleMapping::~SonatileOnsetAngleMapping() = default;

void SonatileOnsetAngleMapping::onTrigger(TriggerSource* source, Timestamp) {
    if (touchBuffer_ == nullptr || source != touchBuffer_->triggerSource())
        return;
    const juce::ScopedLock sl(historyLock_);
    if (!touchBuffer_->empty())
        history_.insert(touchBuffer_->latestValue(), touchBuffer_->latestTimestamp());
}

void SonatileOnsetAngleMapping::resetState() {
    const juce::ScopedLock sl(historyLock_);
    SonatileBaseMapping::resetState();
    history_.clear();
}

// Walks back from the newest frame to find the two ends of the current touch, then divides the
// distance by the time between them. For touched frames at 0.97, 0.98 and 0.99 s with locations
// 0.30, 0.32 and 0.35, the result is 0.05 / 0.02 = 2.5. The caller must hold historyLock_, as the
// loop keeps references into the buffer.
double SonatileOnsetAngleMapping::measureOnsetVelocity(Timestamp t) {
    double velocity = std::numeric_limits<double>::quiet_NaN();
    LogSink::outf("processOnset begin = %u end = %u", history_.beginIndex(), history_.endIndex());
    if (history_.empty()) {
        LogSink::out("Found empty touch buffer on key onset");
        return velocity;
    }

    const unsigned int first = history_.beginIndex();
    const unsigned int newest = history_.endIndex() - 1;
    unsigned int i = newest;
    unsigned int lastTouchIndex = newest;
    bool touchSeen = false;
    int examined = 0;
    for (;;) {
        const KeyTouchFrame& frame = history_.valueAt(i);
        const Timestamp age = t - history_.timestampAt(i);
        LogSink::outf("examining sample %u with %d touches and time diff %g", i, frame.count, age);
        ++examined;
        if (age >= window_)
            break;
        if (frame.count > 0) {
            // Empty frames newer than the touch are passed over, but they still count towards
            // kMaxFramesExamined.
            if (!touchSeen) {
                lastTouchIndex = i;
                touchSeen = true;
            }
        } else if (touchSeen) {
            // This empty frame lies before the touch, so the start moves forward again to the
            // oldest frame that still had a finger.
            if (i != newest)
                ++i;
            break;
        }
        // Checked before the decrement, so the unsigned index cannot pass the oldest stored frame
        // or wrap below 0.
        if (examined >= kMaxFramesExamined || i <= first)
            break;
        --i;
    }
    i = std::max(i, first);

    const Timestamp dt = history_.timestampAt(lastTouchIndex) - history_.timestampAt(i);
    // With a single usable frame both ends coincide and dt is 0; the velocity then stays NaN,
    // which measureOnset() takes as not measurable.
    if (dt > 0.0) {
        velocity = (history_.valueAt(lastTouchIndex).locs[0] - history_.valueAt(i).locs[0]) / dt;
    } else {
        LogSink::outf("Found 0 timestamp difference on key onset (indices %u and %u", i, newest);
    }
    return velocity;
}

void SonatileOnsetAngleMapping::processOnset(Timestamp t) {
    double velocity = 0.0;
    if (measureOnset(t, velocity))
        reportOnset(keyboard_, noteNumber_, velocity);
}

void SonatileOnsetAngleMapping::reportOnset(PianoKeyboard& keyboard, int note, double velocity) {
    keyboard.sendMessage("/sonatiles/onsetangle", "if", note, velocity);
}

// Holds the history lock only while measuring; the scoop is handed over through the atomics. An
// unmeasurable onset returns before touching them, so a scoop already under way is left as it is.
bool SonatileOnsetAngleMapping::measureOnset(Timestamp t, double& velocity) {
    {
        const juce::ScopedLock sl(historyLock_);
        velocity = measureOnsetVelocity(t);
    }
    if (std::isnan(velocity))
        return false;

    LogSink::outf("Found onset velocity %g on note %d", velocity, noteNumber_);
    // Only the upper side is limited. Negative velocities pass through to the report and never
    // start a scoop.
    velocity = std::min(velocity, kMaxVelocity);

    if (velocity > kScoopThreshold) {
        // A velocity of 2.5 gives a depth of -0.5 and a duration of 0.1125 s; the cap of 6 limits
        // these to -1.2 and 0.2 s.
        scoopDepth_.store(static_cast<float>(-velocity / 5.0), std::memory_order_relaxed);
        scoopStart_.store(keyboard_.currentTimestamp(), std::memory_order_relaxed);
        scoopDuration_.store((velocity * 25.0 + 50.0) / 1000.0, std::memory_order_release);
        // The scoop plays out in timed runs, which this run starts.
        keyboard_.mappingScheduler().scheduleNow(this);
    } else {
        // A slow onset also cancels a scoop still playing: the next run of process() finds a
        // duration of 0 and sends the closing 0.
        scoopDuration_.store(0.0, std::memory_order_release);
    }

    // Muting withholds only the report; the scoop has been set up all the same.
    return !isMuted();
}

// Each run computes the value from the elapsed time rather than from the previous value, so late
// runs do not stretch the scoop. Halfway through a depth of -0.5 it is -0.25.
Timestamp SonatileOnsetAngleMapping::process() {
    const Timestamp now = keyboard_.currentTimestamp();
    const double duration = scoopDuration_.load(std::memory_order_acquire);
    const double start = scoopStart_.load(std::memory_order_relaxed);

    float value;
    // The test for 0 also guards the division by duration below.
    const bool scooping = duration != 0.0 && now <= start + duration;
    if (scooping) {
        value = static_cast<float>((1.0 - (now - start) / duration) *
                                   scoopDepth_.load(std::memory_order_relaxed));
    } else {
        // Idle until the next scoop, whose start asks for a run.
        if (lastScoopValue_ == 0.0f)
            return 0.0;
        value = 0.0f;
    }

    // Stored even while muted, so that the run after the scoop still knows a closing 0 is due and
    // then goes idle.
    lastScoopValue_ = value;
    LogSink::outf("onset pitch = %g", static_cast<double>(value));
    if (!isMuted())
        keyboard_.sendMessage("/sonatiles/scoop", "if", noteNumber_, static_cast<double>(value));
    // After the final 0 nothing is left to send.
    return scooping ? now + runInterval() : 0.0;
}
