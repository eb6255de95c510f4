#include "gui/ControlWindowMainComponent.h"

#include "app/MainApplicationController.h"
#include "core/NumberText.h"
#include "gui/KeyboardZoneComponent.h"
#include "gui/PanelStyle.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace {

constexpr int kLowestOctaveId = 1;
constexpr int kHighestOctaveId = 7;
constexpr int kNotesPerOctave = 12;
constexpr int kFirstPort = 1;
constexpr int kLastPort = 65535;
// How long the status line shows why a typed value was refused.
constexpr juce::uint32 kNoticeMilliseconds = 10000;
constexpr std::size_t kLongestHostName = 253;

std::optional<int> portIn(const juce::TextEditor& field) {
    return NumberText::readIntegerWithin(field.getText().toStdString(), kFirstPort, kLastPort);
}

// Whether OSC can be sent to the host: a numeric IPv4 (dotted, four parts)
// or IPv6 address, or a host name that resolves now. A name is made of
// letters, digits and hyphens in labels between dots, and its last label
// starts with a letter, so that no number ("65536", "0x10") passes for an
// address.
bool isReachableHost(const std::string& host) {
    if (host.empty() || host.size() > kLongestHostName)
        return false;
    in6_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1 ||
        inet_pton(AF_INET6, host.c_str(), &address) == 1)
        return true;
    bool labelStart = true;
    bool lastLabelStartsWithLetter = false;
    for (const char c : host) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (labelStart)
            lastLabelStartsWithLetter = letter;
        if (!(letter || digit || ((c == '-' || c == '.') && !labelStart)))
            return false;
        labelStart = c == '.';
    }
    if (labelStart || !lastLabelStartsWithLetter)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return false;
    freeaddrinfo(found);
    return true;
}

// What tells one zone from another: its number, and the generation the zone
// service gave it (a zone deleted and replaced by one with the same number
// is a different zone).
struct ZoneKey {
    int number = -1;
    std::uint64_t generation = 0;
    bool operator==(const ZoneKey& other) const {
        return number == other.number && generation == other.generation;
    }
};

ZoneKey zoneKey(MainApplicationController& controller, int number) {
    return ZoneKey{number, controller.zones().generation(number)};
}

ZoneKey zoneKey(const KeyboardZoneComponent* panel) {
    return panel != nullptr ? ZoneKey{panel->zoneNumber(), panel->zoneGeneration()} : ZoneKey{};
}

} // namespace

ControlWindowMainComponent::ControlWindowMainComponent() {
    PanelStyle::setUpGroup(deviceGroup, "Sonatiles");
    PanelStyle::setUpGroup(midiInputGroup, "MIDI Input");
    PanelStyle::setUpGroup(oscInputGroup, "OSC Input");
    PanelStyle::setUpGroup(oscOutputGroup, "OSC Output");
    PanelStyle::setUpLabel(deviceLabel, "Device:\n");
    PanelStyle::setUpLabel(octaveLabel, "Lowest Octave:");
    PanelStyle::setUpLabel(statusCaption, "Status:\n");
    PanelStyle::setUpLabel(status, "not running");
    // Room for why a typed value was refused.
    status.setMinimumHorizontalScale(0.5f);
    PanelStyle::setUpLabel(keyboardLabel, "Keyboard:");
    PanelStyle::setUpLabel(auxiliaryLabel, "Aux:");
    PanelStyle::setUpLabel(oscInputPortLabel, "Port:");
    PanelStyle::setUpLabel(hostLabel, "Host:");
    PanelStyle::setUpLabel(portLabel, "Port:");
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &deviceGroup, &midiInputGroup, &oscInputGroup, &oscOutputGroup, &deviceLabel,
             &octaveLabel, &statusCaption, &status, &keyboardLabel, &auxiliaryLabel,
             &oscInputPortLabel, &hostLabel, &portLabel})
        addAndMakeVisible(c);

    for (int k = kLowestOctaveId; k <= kHighestOctaveId; ++k)
        octaveList.addItem("C" + juce::String(k - 1), k);
    for (juce::ComboBox* box :
         {&deviceList, &octaveList, &keyboardInputList, &auxiliaryInputList}) {
        PanelStyle::setUpComboBox(*box, false);
        box->addListener(this);
        addAndMakeVisible(box);
    }

    detectButton.setButtonText("Detect");
    startButton.setButtonText("Start");
    addZoneButton.setButtonText("Add");
    deleteZoneButton.setButtonText("Del");
    PanelStyle::setUpToggle(oscInputSwitch, "Enable OSC input");
    PanelStyle::setUpToggle(oscOutputSwitch, "Enable OSC output");
    PanelStyle::setUpToggle(rawFramesSwitch, "Send raw frames");

    oscInputPort.setText("8001", juce::dontSendNotification);
    oscHost.setText("127.0.0.1", juce::dontSendNotification);
    oscPort.setText("8000", juce::dontSendNotification);
    oscInputPort.onConfirm = [this] { oscInputPortChanged(); };
    oscHost.onConfirm = [this] { oscDestinationChanged(); };
    oscPort.onConfirm = [this] { oscDestinationChanged(); };
    for (ConfirmingTextEditor* editor : {&oscInputPort, &oscHost, &oscPort})
        addAndMakeVisible(editor);

    zoneTabs.setTabBarDepth(kTabBarDepth);
    addAndMakeVisible(zoneTabs);
    // The zone buttons sit on the tab bar, in front of it.
    for (juce::Button* button : std::initializer_list<juce::Button*>{
             &detectButton, &startButton, &oscInputSwitch, &oscOutputSwitch, &rawFramesSwitch,
             &addZoneButton, &deleteZoneButton}) {
        button->addListener(this);
        addAndMakeVisible(button);
    }

    setSize(kWidth, kHeight);
}

ControlWindowMainComponent::~ControlWindowMainComponent() {
    // The tabs own their zone panels, so this deletes the panels while the other controls still
    // exist.
    zoneTabs.clearTabs();
}

void ControlWindowMainComponent::setMainApplicationController(
    MainApplicationController* controller) {
    // Only the pointer is kept: the controller is not owned and must outlive its use here, or be
    // replaced by null first.
    controller_ = controller;
}

void ControlWindowMainComponent::paint(juce::Graphics& g) {
    g.fillAll(PanelStyle::background());
}

// The layout is written for the fixed size of 872 by 444; only the tab area's height follows the
// component. The tabs fill the width exactly, from 320 to 320 + 552 = 872.
void ControlWindowMainComponent::resized() {
    deviceGroup.setBounds(8, 8, 304, 128);
    deviceLabel.setBounds(16, 32, 60, 24);
    deviceList.setBounds(72, 32, 224, 24);
    octaveLabel.setBounds(16, 64, 104, 24);
    octaveList.setBounds(120, 64, 88, 24);
    detectButton.setBounds(216, 64, 79, 24);
    statusCaption.setBounds(16, 96, 60, 24);
    status.setBounds(72, 96, 136, 24);
    startButton.setBounds(216, 96, 79, 24);
    midiInputGroup.setBounds(8, 144, 304, 96);
    keyboardLabel.setBounds(16, 168, 64, 24);
    keyboardInputList.setBounds(80, 168, 216, 24);
    auxiliaryLabel.setBounds(24, 200, 55, 24);
    auxiliaryInputList.setBounds(80, 200, 216, 24);
    oscInputGroup.setBounds(8, 248, 304, 64);
    oscInputSwitch.setBounds(24, 272, 152, 24);
    oscInputPortLabel.setBounds(200, 272, 40, 24);
    oscInputPort.setBounds(240, 272, 56, 24);
    oscOutputGroup.setBounds(8, 320, 304, 96);
    oscOutputSwitch.setBounds(24, 344, 144, 24);
    rawFramesSwitch.setBounds(176, 344, 144, 24);
    hostLabel.setBounds(16, 376, 55, 24);
    oscHost.setBounds(64, 376, 128, 24);
    portLabel.setBounds(200, 376, 40, 24);
    oscPort.setBounds(240, 376, 56, 24);
    zoneTabs.setBounds(320, 0, 552, getHeight());
    // In the component's own coordinates, not those of the tabs: 4 + 20 = 24 stays within the tab
    // bar's depth of 30.
    addZoneButton.setBounds(776, 4, 38, 20);
    deleteZoneButton.setBounds(824, 4, 38, 20);
}

// Gives null for an index out of range, including the -1 that JUCE reports when no tab is
// selected, so callers can pass the current index unchecked.
KeyboardZoneComponent* ControlWindowMainComponent::zonePanel(int tabIndex) const {
    if (tabIndex < 0 || tabIndex >= zoneTabs.getNumTabs())
        return nullptr;
    return dynamic_cast<KeyboardZoneComponent*>(zoneTabs.getTabContentComponent(tabIndex));
}

int ControlWindowMainComponent::midiInputDeviceAt(int entryId) const {
    // Entry 3 is position 0. The fixed entries 1 and 2, and the 0 of an empty selection, come out
    // negative and so give -1.
    const int position = entryId - kFirstMidiInputId;
    if (position < 0 || position >= static_cast<int>(midiInputDeviceIds_.size()))
        return -1;
    return midiInputDeviceIds_[static_cast<std::size_t>(position)];
}

int ControlWindowMainComponent::midiInputEntryOf(int deviceId) const {
    const auto found = std::find(midiInputDeviceIds_.begin(), midiInputDeviceIds_.end(), deviceId);
    // 0 is also the combo box's id for no selection, so passing this result to setSelectedId
    // leaves the list blank rather than showing a wrong device.
    if (found == midiInputDeviceIds_.end())
        return 0;
    return kFirstMidiInputId + static_cast<int>(found - midiInputDeviceIds_.begin());
}

void ControlWindowMainComponent::updateDeviceLists() {
    if (controller_ == nullptr)
        return;
    deviceList.clear(juce::dontSendNotification);
    const std::vector<std::string> devices = controller_->listSensorDevices();
    // Ids start at 1 because JUCE reserves 0 for no selection.
    for (std::size_t i = 0; i < devices.size(); ++i)
        deviceList.addItem(juce::String(devices[i]), static_cast<int>(i) + 1);
    if (devices.empty())
        deviceList.addItem("No devices", 1);
    // The first entry is selected after every refill; an earlier choice of device is not carried
    // over.
    deviceList.setSelectedId(1, juce::dontSendNotification);
    deviceList.setEnabled(!devices.empty());
    // The start handler passes on the list's text as a device path, so the button is disabled
    // while that text is only the placeholder.
    startButton.setEnabled(!devices.empty());

    keyboardInputList.clear(juce::dontSendNotification);
    auxiliaryInputList.clear(juce::dontSendNotification);
    midiInputDeviceIds_.clear();
    keyboardInputList.addItem("Disabled", kInputDisabledId);
    keyboardInputList.addItem("Sonatiles Standalone", kStandaloneId);
    auxiliaryInputList.addItem("Disabled", kInputDisabledId);
    for (const auto& [id, name] : controller_->listMidiInputDevices()) {
        // The entry is worked out before the id is appended, which ties the two together: the
        // first device gets entry 3 and index 0, the second entry 4 and index 1. Both lists use
        // the same entries, so one id table serves them.
        const int entry = kFirstMidiInputId + static_cast<int>(midiInputDeviceIds_.size());
        keyboardInputList.addItem(juce::String(name), entry);
        auxiliaryInputList.addItem(juce::String(name), entry);
        midiInputDeviceIds_.push_back(id);
    }
    // Shown until the next synchronise selects the inputs in use.
    keyboardInputList.setSelectedId(kInputDisabledId, juce::dontSendNotification);
    auxiliaryInputList.setSelectedId(kInputDisabledId, juce::dontSendNotification);

    // The shown ids are those of the last synchronise, and an entry of 0 in the refilled table
    // means that the device has gone. This has to come after the table is rebuilt.
    if (shownPrimaryInput_ >= 0 && midiInputEntryOf(shownPrimaryInput_) == 0)
        controller_->clearPrimaryMidiInput();
    if (shownAuxiliaryInput_ >= 0 && midiInputEntryOf(shownAuxiliaryInput_) == 0)
        controller_->clearAuxiliaryMidiInputs();
}

void ControlWindowMainComponent::synchronize() {
    if (controller_ == nullptr)
        return;
    MainApplicationController& c = *controller_;

    bool listsChanged = false;
    if (c.deviceListGeneration() != shownDeviceGeneration_) {
        shownDeviceGeneration_ = c.deviceListGeneration();
        updateDeviceLists();
        listsChanged = true;
    }

    startButton.setButtonText(c.sensorDeviceRunning() ? "Stop" : "Start");
    if (notice_.isNotEmpty() &&
        juce::Time::getMillisecondCounter() - noticeSince_ < kNoticeMilliseconds)
        status.setText(notice_, juce::dontSendNotification);
    else if (c.sensorDeviceRunning())
        status.setText("Running", juce::dontSendNotification);
    else
        status.setText(c.deviceErrorOccurred() ? juce::String(c.deviceErrorMessage())
                                               : juce::String("Not running"),
                       juce::dontSendNotification);

    if (c.standaloneMode()) {
        keyboardInputList.setSelectedId(kStandaloneId, juce::dontSendNotification);
    } else {
        const int primary = c.primaryMidiInputId();
        if (primary < 0) {
            keyboardInputList.setSelectedId(kInputDisabledId, juce::dontSendNotification);
        } else if (primary != shownPrimaryInput_ || listsChanged) {
            keyboardInputList.setSelectedId(midiInputEntryOf(primary), juce::dontSendNotification);
        }
        if (primary != shownPrimaryInput_ || listsChanged) {
            const int greyed = primary >= 0 ? midiInputEntryOf(primary) : 0;
            for (std::size_t i = 0; i < midiInputDeviceIds_.size(); ++i) {
                const int entry = kFirstMidiInputId + static_cast<int>(i);
                auxiliaryInputList.setItemEnabled(entry, entry != greyed);
            }
        }
        shownPrimaryInput_ = primary;
    }

    const std::vector<int> auxiliary = c.auxiliaryMidiInputIds();
    if (auxiliary.empty()) {
        auxiliaryInputList.setSelectedId(kInputDisabledId, juce::dontSendNotification);
        shownAuxiliaryInput_ = -1;
    } else if (auxiliary.front() != shownAuxiliaryInput_ || listsChanged) {
        auxiliaryInputList.setSelectedId(midiInputEntryOf(auxiliary.front()),
                                         juce::dontSendNotification);
        shownAuxiliaryInput_ = auxiliary.front();
    }

    oscOutputSwitch.setToggleState(c.oscSendEnabled(), juce::dontSendNotification);
    rawFramesSwitch.setToggleState(c.oscSendRawFrames(), juce::dontSendNotification);
    oscInputSwitch.setToggleState(c.oscReceiveEnabled(), juce::dontSendNotification);

    showOscFields();

    const int octave = c.sensorLowestMidiNote() / kNotesPerOctave;
    if (octave >= kLowestOctaveId && octave <= kHighestOctaveId)
        octaveList.setSelectedId(octave, juce::dontSendNotification);

    if (c.sensorDeviceRunning()) {
        detectButton.setEnabled(true);
        detectButton.setButtonText(c.octaveAutodetectActive() ? "Cancel" : "Detect");
    } else {
        detectButton.setEnabled(false);
    }

    if (c.zones().zonesChangeCounter() != shownZoneGeneration_)
        rebuildZoneTabs();
    for (int i = 0; i < zoneTabs.getNumTabs(); ++i)
        if (KeyboardZoneComponent* panel = zonePanel(i))
            panel->synchronize(listsChanged);

    deleteZoneButton.setEnabled(zoneTabs.getCurrentTabIndex() > 0);
    addZoneButton.setEnabled(c.zoneCount() < kMaxZones);
}

void ControlWindowMainComponent::showOscFields() {
    const std::vector<MainApplicationController::OscDestination> destinations =
        controller_->oscDestinations();
    if (!oscHost.isBeingTyped())
        oscHost.showText(destinations.empty() ? juce::String()
                                              : juce::String(destinations.front().host));
    if (!oscPort.isBeingTyped())
        oscPort.showText(destinations.empty() ? juce::String()
                                              : juce::String(destinations.front().port));
    if (!oscInputPort.isBeingTyped())
        oscInputPort.showText(juce::String(controller_->oscReceivePort()));
}

void ControlWindowMainComponent::showNotice(const juce::String& text) {
    notice_ = text;
    noticeSince_ = juce::Time::getMillisecondCounter();
    if (text.isNotEmpty())
        status.setText(text, juce::dontSendNotification);
}

void ControlWindowMainComponent::rebuildZoneTabs() {
    // A tab made current takes the keyboard focus for its first control;
    // a change from outside (or the Add button) leaves the focus where it
    // was.
    const juce::Component::SafePointer<juce::Component> focused(
        juce::Component::getCurrentlyFocusedComponent());
    rebuildZoneTabPanels();
    juce::Component* const now = juce::Component::getCurrentlyFocusedComponent();
    if (now == focused.getComponent())
        return;
    if (focused != nullptr && focused->isShowing())
        focused->grabKeyboardFocus();
    else if (now != nullptr && zoneTabs.isParentOf(now))
        now->giveAwayKeyboardFocus();
}

void ControlWindowMainComponent::rebuildZoneTabPanels() {
    MainApplicationController& c = *controller_;
    shownZoneGeneration_ = c.zones().zonesChangeCounter();
    const int selectedIndex = zoneTabs.getCurrentTabIndex();
    const ZoneKey selectedZone = zoneKey(zonePanel(selectedIndex));

    std::vector<ZoneKey> zones;
    for (const int number : c.zoneNumbers())
        zones.push_back(zoneKey(c, number));

    for (const ZoneKey& zone : zones) {
        bool shown = false;
        for (int i = 0; i < zoneTabs.getNumTabs() && !shown; ++i)
            shown = zoneKey(zonePanel(i)) == zone;
        if (shown)
            continue;
        auto* panel = new KeyboardZoneComponent();
        panel->setMainApplicationController(controller_);
        panel->setZone(zone.number, zone.generation);
        zoneTabs.addTab("Zone " + juce::String(zone.number), PanelStyle::tabColour(), panel, true);
        zoneTabs.setCurrentTabIndex(zoneTabs.getNumTabs() - 1, false);
    }

    for (int i = 0; i < zoneTabs.getNumTabs();) {
        const ZoneKey shownZone = zoneKey(zonePanel(i));
        if (std::find(zones.begin(), zones.end(), shownZone) != zones.end()) {
            ++i;
            continue;
        }
        zoneTabs.removeTab(i);
        if (selectedIndex >= 0 && shownZone == selectedZone && zoneTabs.getNumTabs() > 0)
            zoneTabs.setCurrentTabIndex(std::clamp(selectedIndex - 1, 0, zoneTabs.getNumTabs() - 1),
                                        false);
        i = 0;
    }
}

// The device list needs no branch, as its text is read only when the start button is pressed.
void ControlWindowMainComponent::comboBoxChanged(juce::ComboBox* box) {
    if (controller_ == nullptr)
        return;
    if (box == &keyboardInputList) {
        keyboardInputChanged();
    } else if (box == &auxiliaryInputList) {
        auxiliaryInputChanged();
    } else if (box == &octaveList) {
        const int k = octaveList.getSelectedId();
        if (k >= kLowestOctaveId && k <= kHighestOctaveId)
            controller_->setSensorLowestMidiNote(kNotesPerOctave * k);
    }
}

void ControlWindowMainComponent::keyboardInputChanged() {
    MainApplicationController& c = *controller_;
    const int id = keyboardInputList.getSelectedId();
    // The primary input is released before standalone mode is entered, so the two do not overlap.
    if (id == kStandaloneId) {
        c.clearPrimaryMidiInput();
        c.enterStandaloneMode();
        return;
    }
    const int device = midiInputDeviceAt(id);
    // The disabled entry also maps to device -1, hence the separate test. Any other entry without
    // a device, such as an empty selection, returns before standalone mode is left, so nothing
    // changes.
    if (id != kInputDisabledId && device < 0)
        return;
    if (c.standaloneMode())
        c.leaveStandaloneMode();
    if (id == kInputDisabledId)
        c.clearPrimaryMidiInput();
    else
        c.selectMidiInput(device, true);
}

void ControlWindowMainComponent::auxiliaryInputChanged() {
    const int id = auxiliaryInputList.getSelectedId();
    const int device = midiInputDeviceAt(id);
    if (id == kInputDisabledId || id == kStandaloneId) {
        controller_->clearAuxiliaryMidiInputs();
    } else if (device >= 0) {
        // The earlier inputs are cleared first so that the choice replaces them instead of adding
        // to them.
        controller_->clearAuxiliaryMidiInputs();
        controller_->selectMidiInput(device, false);
    }
}

// JUCE flips a toggle before it reports the click, so getToggleState() below is already the state
// the user asked for. The start and detect buttons act on the controller's state rather than on
// their captions, which can lag behind until the next synchronise.
void ControlWindowMainComponent::buttonClicked(juce::Button* button) {
    if (controller_ == nullptr)
        return;
    MainApplicationController& c = *controller_;
    if (button == &startButton) {
        // The list holds the paths as listSensorDevices gave them.
        if (c.sensorDeviceRunning())
            c.closeSensorDevice();
        else
            c.startSensorDevice(deviceList.getText().toStdString());
    } else if (button == &detectButton) {
        if (c.octaveAutodetectActive())
            c.stopOctaveAutodetect();
        else
            c.startOctaveAutodetect();
    } else if (button == &oscOutputSwitch) {
        c.setOscSendEnabled(oscOutputSwitch.getToggleState());
    } else if (button == &rawFramesSwitch) {
        c.setOscSendRawFrames(rawFramesSwitch.getToggleState());
    } else if (button == &oscInputSwitch) {
        c.setOscReceiveEnabled(oscInputSwitch.getToggleState());
    } else if (button == &addZoneButton) {
        c.addZone();
    } else if (button == &deleteZoneButton) {
        deleteSelectedZone();
    }
}

void ControlWindowMainComponent::deleteSelectedZone() {
    MainApplicationController& c = *controller_;
    const int index = zoneTabs.getCurrentTabIndex();
    const KeyboardZoneComponent* panel = index > 0 ? zonePanel(index) : nullptr;
    if (panel == nullptr)
        return;
    // Only the zone the tab was made for: a zone that took over its number
    // meanwhile is left alone (the tab goes at the next synchronise).
    const ZoneKey zone = zoneKey(panel);
    if (!(zoneKey(c, zone.number) == zone))
        return;
    // The zone ends its notes and closes its virtual output as it goes.
    c.zones().remove(zone.number);
}

void ControlWindowMainComponent::oscDestinationChanged() {
    if (controller_ == nullptr)
        return;
    const std::optional<int> port = portIn(oscPort);
    const std::string host(NumberText::trimmed(oscHost.getText().toStdString()));
    if (!port) {
        showNotice("Output port: 1-65535 only");
    } else if (!isReachableHost(host)) {
        showNotice("Output host not found");
    } else {
        // The old destination stays until the new one is known good.
        const std::vector<MainApplicationController::OscDestination> before =
            controller_->oscDestinations();
        controller_->clearOscDestinations();
        if (controller_->addOscDestination(host, std::to_string(*port)) >= 0) {
            showNotice({});
        } else {
            showNotice("Output host refused");
            for (const MainApplicationController::OscDestination& d : before)
                controller_->addOscDestination(d.host, d.port);
        }
    }
    showOscFields();
}

void ControlWindowMainComponent::oscInputPortChanged() {
    if (controller_ == nullptr)
        return;
    // Only a port number is taken; other text shows the port in use again.
    const std::optional<int> port = portIn(oscInputPort);
    if (!port)
        showNotice("Input port: 1-65535 only");
    else if (!controller_->setOscReceivePort(*port))
        showNotice("Port " + juce::String(*port) + " in use or privileged");
    else
        showNotice({});
    showOscFields();
}
