#pragma once

#include "mappings/SonatileBaseMappingFactory.h"
#include "mappings/multifinger/SonatileMultiFingerTriggerMapping.h"

#include <atomic>
#include <string>

// Settings of the multi-finger trigger mapping for one zone (see the mapping
// for their meaning). By default a second finger held for two frames on a
// sounding key re-strikes the key's note with its own velocity.
//
// Threads: the setters run on the message and OSC threads; the key threads
// read the settings in configureNewMapping. Every setting is atomic.
class SonatileMultiFingerTriggerMappingFactory
    : public SonatileBaseMappingFactory<SonatileMultiFingerTriggerMapping> {
public:
    // Defaults of the settings saved in presets.
    static constexpr double kDefaultMaxTapSpacing = 0.3;

    // Message thread.
    SonatileMultiFingerTriggerMappingFactory(PianoKeyboard& keyboard, MappingZone& zone);
    ~SonatileMultiFingerTriggerMappingFactory() override;

    std::string getName() override { return "Multi-Finger\nTrigger"; }

    void setNumTouchesForTrigger(int touches) { numTouchesForTrigger_.store(touches); }
    void setNumFramesForTrigger(int frames) { numFramesForTrigger_.store(frames); }
    void setNumConsecutiveTapsForTrigger(int taps) { numConsecutiveTapsForTrigger_.store(taps); }
    void setMaxTapSpacing(double seconds) { maxTapSpacing_.store(seconds); }
    void setNeedsMidiNoteOn(bool needs) { needsMidiNoteOn_.store(needs); }
    // 1 none, 2 note-on, 3 note-off.
    void setTriggerOnAction(int action) { triggerOnAction_.store(action); }
    void setTriggerOffAction(int action) { triggerOffAction_.store(action); }
    // -1 for a note stands for the key's own note, for a velocity for the
    // velocity of the key's MIDI note.
    void setTriggerOnNoteNum(int note) { triggerOnNoteNum_.store(note); }
    void setTriggerOffNoteNum(int note) { triggerOffNoteNum_.store(note); }
    void setTriggerOnNoteVel(int velocity) { triggerOnNoteVel_.store(velocity); }
    void setTriggerOffNoteVel(int velocity) { triggerOffNoteVel_.store(velocity); }

    int numTouchesForTrigger() const { return numTouchesForTrigger_.load(); }
    int numFramesForTrigger() const { return numFramesForTrigger_.load(); }
    int numConsecutiveTapsForTrigger() const { return numConsecutiveTapsForTrigger_.load(); }
    double maxTapSpacing() const { return maxTapSpacing_.load(); }
    bool needsMidiNoteOn() const { return needsMidiNoteOn_.load(); }
    int triggerOnAction() const { return triggerOnAction_.load(); }
    int triggerOffAction() const { return triggerOffAction_.load(); }
    int triggerOnNoteNum() const { return triggerOnNoteNum_.load(); }
    int triggerOffNoteNum() const { return triggerOffNoteNum_.load(); }
    int triggerOnNoteVel() const { return triggerOnNoteVel_.load(); }
    int triggerOffNoteVel() const { return triggerOffNoteVel_.load(); }

    // The common settings, then the eleven in the order of the setters, none
    // required in presets (each keeps its value when its key is absent), and
    // no commands of their own (the table is in the .cpp).
    const std::vector<MappingSetting>& settings() override;

protected:
    const char* presetTypeName() const override { return "MultiFingerTrigger"; }
    void configureNewMapping(int noteNumber, SonatileMultiFingerTriggerMapping* mapping) override;

private:
    std::atomic<int> numTouchesForTrigger_{2};
    std::atomic<int> numFramesForTrigger_{2};
    std::atomic<int> numConsecutiveTapsForTrigger_{1};
    std::atomic<double> maxTapSpacing_{kDefaultMaxTapSpacing};
    std::atomic<bool> needsMidiNoteOn_{true};
    std::atomic<int> triggerOnAction_{SonatileMultiFingerTriggerMapping::ActionNoteOn};
    std::atomic<int> triggerOffAction_{SonatileMultiFingerTriggerMapping::ActionNone};
    std::atomic<int> triggerOnNoteNum_{-1};
    std::atomic<int> triggerOffNoteNum_{-1};
    std::atomic<int> triggerOnNoteVel_{-1};
    std::atomic<int> triggerOffNoteVel_{-1};
};
