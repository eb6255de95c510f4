#include "mappings/multifinger/SonatileMultiFingerTriggerMappingFactory.h"

SonatileMultiFingerTriggerMappingFactory::SonatileMultiFingerTriggerMappingFactory(
    PianoKeyboard& keyboard, MappingZone& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {}

SonatileMultiFingerTriggerMappingFactory::~SonatileMultiFingerTriggerMappingFactory() = default;

void SonatileMultiFingerTriggerMappingFactory::configureNewMapping(
    int noteNumber, SonatileMultiFingerTriggerMapping* mapping) {
    juce::ignoreUnused(noteNumber);
    mapping->setZone(&zone_);
    mapping->setNumTouchesForTrigger(numTouchesForTrigger());
    mapping->setNumFramesForTrigger(numFramesForTrigger());
    mapping->setNumConsecutiveTapsForTrigger(numConsecutiveTapsForTrigger());
    mapping->setMaxTapSpacing(maxTapSpacing());
    mapping->setNeedsMidiNoteOn(needsMidiNoteOn());
    mapping->setTriggerOnAction(triggerOnAction());
    mapping->setTriggerOffAction(triggerOffAction());
    mapping->setTriggerOnNoteNum(triggerOnNoteNum());
    mapping->setTriggerOffNoteNum(triggerOffNoteNum());
    mapping->setTriggerOnNoteVel(triggerOnNoteVel());
    mapping->setTriggerOffNoteVel(triggerOffNoteVel());
}

juce::XmlElement* SonatileMultiFingerTriggerMappingFactory::getPreset() {
    juce::XmlElement* preset = SonatileBaseMappingFactory::getPreset();
    addPresetInt(*preset, "numTouchesForTrigger", numTouchesForTrigger());
    addPresetInt(*preset, "numFramesForTrigger", numFramesForTrigger());
    addPresetInt(*preset, "numConsecutiveTapsForTrigger", numConsecutiveTapsForTrigger());
    addPresetDouble(*preset, "maxTapSpacing", maxTapSpacing(), kDefaultMaxTapSpacing);
    addPresetBool(*preset, "needsMidiNoteOn", needsMidiNoteOn());
    addPresetInt(*preset, "triggerOnAction", triggerOnAction());
    addPresetInt(*preset, "triggerOffAction", triggerOffAction());
    addPresetInt(*preset, "triggerOnNoteNum", triggerOnNoteNum());
    addPresetInt(*preset, "triggerOffNoteNum", triggerOffNoteNum());
    addPresetInt(*preset, "triggerOnNoteVel", triggerOnNoteVel());
    addPresetInt(*preset, "triggerOffNoteVel", triggerOffNoteVel());
    return preset;
}

bool SonatileMultiFingerTriggerMappingFactory::loadPreset(const juce::XmlElement* preset) {
    if (!SonatileBaseMappingFactory::loadPreset(preset))
        return false;

    const auto readInt = [preset](const char* name, std::atomic<int>& setting) {
        int value = 0;
        if (readPresetInt(*preset, name, value))
            setting.store(value);
    };
    readInt("numTouchesForTrigger", numTouchesForTrigger_);
    readInt("numFramesForTrigger", numFramesForTrigger_);
    readInt("numConsecutiveTapsForTrigger", numConsecutiveTapsForTrigger_);
    double spacing = 0.0;
    if (readPresetDouble(*preset, "maxTapSpacing", kDefaultMaxTapSpacing, spacing))
        maxTapSpacing_.store(spacing);
    bool needsNote = true;
    if (readPresetBool(*preset, "needsMidiNoteOn", needsNote))
        needsMidiNoteOn_.store(needsNote);
    readInt("triggerOnAction", triggerOnAction_);
    readInt("triggerOffAction", triggerOffAction_);
    readInt("triggerOnNoteNum", triggerOnNoteNum_);
    readInt("triggerOffNoteNum", triggerOffNoteNum_);
    readInt("triggerOnNoteVel", triggerOnNoteVel_);
    readInt("triggerOffNoteVel", triggerOffNoteVel_);
    return true;
}
