// End to end: the built program's control panel on a private X server, each
// of its number fields typed into with xdotool as a user types, with texts
// from the hostile table. The field stores what the table says or keeps its
// value (read back over OSC control: a saved preset, the status reply on the
// control port), and then shows what the engine holds: the field's pixels are
// those it shows when the engine's value is set over OSC.
//
// Every field gets some of the table, and every text of the table goes into
// some field; the component tests give every field the whole table.

#include "HostileFieldTexts.h"
#include "PanelTestSupport.h"
#include "XvfbServer.h"
#include "app/EndToEndSupport.h"
#include "app/MainApplicationController.h"
#include "gui/ControlWindowMainComponent.h"
#include "gui/KeyboardZoneComponent.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kReadyText = "is running with its windows";
constexpr int kPanelHeight = ControlWindowMainComponent::kHeight;
constexpr int kVibratoType = 1;
constexpr int kWait = 20000; // ms, for ThreadSanitizer on 2 cores

// Where the fields are in the control panel, taken from the panel's own
// layout with a vibrato mapping in zone 0's list, as the program shows it.
// (The panel is made in this process, on the tests' shared X server.)
struct FieldBounds {
    juce::Rectangle<int> inputPort, outputHost, outputPort, pitchWheel, firstChannel, lastChannel,
        transposition, lowNote, highNote, threshold;
};

FieldBounds layOut(const juce::File& folder) {
    ControllerRig rig{folder};
    ControlWindowMainComponent panel;
    panel.setMainApplicationController(rig.controller.get());
    rig->addMappingFactory(0, kVibratoType);
    rig->withZone(0, [](MidiKeyboardSegment& z) { z.setModePolyphonic(); });
    for (int i = 0; i < 3; ++i)
        panel.synchronize();
    KeyboardZoneComponent& zone = *panel.zonePanel(0);
    const auto in = [&panel](juce::Component* c) {
        return c == nullptr ? juce::Rectangle<int>() : panel.getLocalArea(c, c->getLocalBounds());
    };
    return {in(&panel.oscInputPort), in(&panel.oscHost),
            in(&panel.oscPort),      in(&zone.pitchWheelRange),
            in(&zone.firstChannel),  in(&zone.lastChannel),
            in(&zone.transposition), in(&zone.lowNote),
            in(&zone.highNote),      in(paneltest::findById(zone.mappingList(), "Threshold:"))};
}

class HostileFieldsEndToEndTest : public ::testing::Test, protected paneltest::WithSharedXServer {
protected:
    void SetUp() override {
        if (!e2e::sonatilesProgram().existsAsFile())
            GTEST_SKIP() << "the sonatiles program is not built";
        ASSERT_TRUE(x.running()) << "Xvfb did not start";
        ASSERT_TRUE(osc.ready());
        receivePort = osctest::freeUdpPort();
        app.setDisplay(x.display());
        const juce::File layoutFolder = folder.child("layout");
        ASSERT_TRUE(layoutFolder.createDirectory());
        bounds = layOut(layoutFolder);
        ASSERT_FALSE(bounds.threshold.isEmpty()) << "no threshold field in the mapping list";
    }
    void TearDown() override {
        if (app.running()) {
            EXPECT_GE(app.terminate(), 0.0) << app.outputs();
            EXPECT_EQ(app.exitCode(), 0) << app.outputs();
        }
    }

    void startProgram() {
        writePreferences(app.preferencesFolder(), e2e::oscPreferences(osc.port(), receivePort));
        ASSERT_TRUE(app.launch({})) << app.outputs();
        ASSERT_TRUE(app.waitForOutput(kReadyText, e2e::kStartTimeout)) << app.outputs();
        window = x.waitForWindow("Sonatiles");
        ASSERT_FALSE(window.empty()) << app.outputs();
        xtest::XvfbServer::Geometry geometry;
        ASSERT_TRUE(test_support::waitUntil([&] {
            geometry = x.geometry(window);
            return geometry.valid && geometry.height >= kPanelHeight;
        })) << "no geometry for the main window";
        // The panel fills the window below the menu bar.
        panelY = geometry.height - kPanelHeight;
        panelX = geometry.x;
        panelTop = geometry.y + panelY;
    }

    // A control command; its reply is awaited where it matters.
    void command(const std::string& path, const std::vector<std::string>& args = {}) {
        ASSERT_TRUE(e2e::sendCommand(receivePort, path, args));
    }

    // The value saved under the name in a preset saved now (the first one:
    // zone 0's, then its mapping's); nothing when no preset comes.
    std::optional<juce::String> stored(const char* name) {
        const juce::File preset = folder.child("probe.snpreset");
        std::optional<juce::String> value;
        test_support::waitUntil(
            [&] {
                preset.deleteFile();
                command("/control/preset-save", {"s", preset.getFullPathName().toStdString()});
                if (!test_support::waitUntil([&] { return preset.existsAsFile(); }, 10000))
                    return false;
                const std::unique_ptr<juce::XmlElement> xml = juce::parseXML(preset);
                if (xml == nullptr)
                    return false;
                value = find(*xml, name);
                return value.has_value();
            },
            kWait);
        return value;
    }
    static std::optional<juce::String> find(const juce::XmlElement& element, const char* name) {
        if (element.hasTagName("VALUE") && element.getStringAttribute("name") == name)
            return element.getStringAttribute("val");
        for (const juce::XmlElement* child : element.getChildIterator())
            if (auto found = find(*child, name))
                return found;
        return std::nullopt;
    }
    // Waits until the preset holds the value under the name.
    bool storedBecomes(const char* name, const std::function<bool(const juce::String&)>& is,
                       int timeoutMs = kWait) {
        return test_support::waitUntil(
            [&] {
                const std::optional<juce::String> v = stored(name);
                return v && is(*v);
            },
            timeoutMs);
    }
    // The sentinel after this one: 10 to 39 round and round, each within
    // the sentinel fields' ranges and unlike the one before.
    static int nextSentinel(int sentinel) { return sentinel >= 39 ? 10 : sentinel + 1; }
    // Types the text (when given) into the field, then the sentinel into
    // the sentinel's field, until the sentinel is stored under its key: keys
    // that a slow program lost (a click that came while the window was still
    // settling) are typed again, as a user would. Typing the same text into
    // the same field again stores the same.
    bool typeThenSentinel(std::optional<juce::Rectangle<int>> field, const std::string& text,
                          juce::Rectangle<int> sentinelField, const char* sentinelKey,
                          double sentinelStored, int sentinel) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (field && !typeInto(*field, text))
                continue;
            if (typeInto(sentinelField, std::to_string(sentinel)) &&
                storedBecomes(
                    sentinelKey,
                    [&](const juce::String& v) {
                        return std::abs(v.getDoubleValue() - sentinelStored) < 1e-4;
                    },
                    attempt == 3 ? kWait : kWait / 2))
                return true;
        }
        return false;
    }

    // A click at a point of the control panel, with the pointer moved there
    // first; false when the tools could not do it.
    bool click(juce::Point<int> at) {
        // Where the window is now: a window manager may still be placing it.
        const xtest::XvfbServer::Geometry now = x.geometry(window);
        if (!now.valid)
            return false;
        panelX = now.x;
        panelTop = now.y + now.height - kPanelHeight;
        return x
            .xdotool({"mousemove", std::to_string(panelX + at.x), std::to_string(panelTop + at.y),
                      "click", "1"})
            .ok();
    }
    // Clicks into the field, replaces its text by typing and presses Return.
    // The window has the X focus first, as the window a user types into, and
    // the keys follow only once the field shows that it has the keyboard
    // focus (its text selected by Ctrl+A, or its caret): a click that comes
    // while the window is still settling is made again, so that no key goes
    // to another control. False when the field never showed the focus or a
    // tool failed; the caller types again.
    bool typeInto(juce::Rectangle<int> field, const std::string& text) {
        // The focus held a moment, not only given: a slow program can still
        // be handing it about after the last Return.
        if (!x.settleFocus(window, 20s))
            return false;
        // A list's pop-up that an earlier click opened takes the keys: it
        // goes first.
        if (!x.findWindow("menu").empty()) {
            x.xdotool({"key", "Escape"});
            test_support::waitUntil([&] { return x.findWindow("menu").empty(); }, 5000);
        }
        const juce::Image before = pixels(field);
        bool focused = false;
        for (int attempt = 0; attempt < 10 && !focused; ++attempt) {
            if (!click(field.getCentre()) || !x.xdotool({"key", "ctrl+a"}).ok())
                continue;
            focused = test_support::waitUntil([&] { return !same(pixels(field), before); }, 3000);
        }
        if (!focused || !x.xdotool({"key", "BackSpace"}).ok())
            return false;
        // "--": a text may begin with a minus sign.
        if (!text.empty() && !x.xdotool({"type", "--delay", "1", "--", text}, 120s).ok())
            return false;
        return x.xdotool({"key", "Return"}).ok();
    }

    // The field's pixels in a screenshot of the window.
    juce::Image pixels(juce::Rectangle<int> field) {
        const juce::File shot = folder.child("field.png");
        shot.deleteFile();
        if (!x.screenshot(window, shot.getFullPathName().toStdString()))
            return {};
        const juce::Image image = juce::ImageFileFormat::loadFrom(shot);
        if (!image.isValid())
            return {};
        return image.getClippedImage(field.translated(0, panelY).reduced(2));
    }
    // Whether the field shows light text on its dark ground.
    static bool showsText(const juce::Image& image) {
        if (!image.isValid())
            return false;
        for (int py = 0; py < image.getHeight(); ++py)
            for (int px = 0; px < image.getWidth(); ++px)
                if (image.getPixelAt(px, py).getBrightness() > 0.6f)
                    return true;
        return false;
    }
    // Waits until the field is drawn with its text; its pixels then.
    juce::Image drawn(juce::Rectangle<int> field) {
        juce::Image image;
        test_support::waitUntil(
            [&] {
                image = pixels(field);
                return showsText(image);
            },
            kWait);
        return image;
    }
    static bool same(const juce::Image& a, const juce::Image& b) {
        if (!a.isValid() || !b.isValid() || a.getBounds() != b.getBounds())
            return false;
        for (int py = 0; py < a.getHeight(); ++py)
            for (int px = 0; px < a.getWidth(); ++px)
                if (a.getPixelAt(px, py) != b.getPixelAt(px, py))
                    return false;
        return true;
    }
    // Waits until the field's pixels are the wanted ones; on failure both
    // are saved beside the screenshots.
    bool becomes(juce::Rectangle<int> field, const juce::Image& wanted) {
        if (test_support::waitUntil([&] { return same(pixels(field), wanted); }, kWait))
            return true;
        paneltest::saveForLooking(wanted, "field-wanted.png");
        paneltest::saveForLooking(pixels(field), "field-shown.png");
        return false;
    }
    std::string screenshot(const char* name) {
        const juce::File file = folder.child(name);
        x.screenshot(window, file.getFullPathName().toStdString());
        if (const char* dir = std::getenv("SONATILES_SNAPSHOT_DIR"))
            file.copyFileTo(juce::File(dir).getChildFile(name));
        return "screenshot " + file.getFullPathName().toStdString();
    }

    TempFolder folder;
    xtest::XvfbServer x;
    e2e::OscOutput osc;
    e2e::SonatilesProcess app{folder.path()};
    int receivePort = 0;
    std::string window;
    int panelY = 0;               // in the window
    int panelX = 0, panelTop = 0; // on the screen
    FieldBounds bounds;
};

// A zone field: its preset key, the OSC command that sets it (arguments
// built from a value), how the preset writes a value, and the field's range.
struct ZoneField {
    const char* name;
    juce::Rectangle<int> FieldBounds::*field;
    const char* key;
    hostile::Kind kind;
    double minimum, maximum;
    double resetValue, otherValue;
    // The command that makes the zone hold the value.
    std::function<std::vector<std::string>(double)> set;
    // The number the preset saves for a value of the field.
    std::function<double(double)> saved;
};

bool near(const juce::String& savedText, double value) {
    return std::abs(savedText.getDoubleValue() - value) < 1e-4;
}

std::vector<ZoneField> zoneFields(const std::string& vibrato) {
    const auto integer = [](double v) { return v; };
    const auto real = [](double v) { return static_cast<double>(static_cast<float>(v)); };
    using hostile::Kind;
    const std::string segment = "/control/segment0";
    return {
        {"transposition", &FieldBounds::transposition, "outputTransposition", Kind::Integer, -48,
         48, 5, 2,
         [segment](double v) {
             return std::vector<std::string>{segment + "/set-transpose", "i",
                                             std::to_string(static_cast<int>(v))};
         },
         integer},
        {"pitch-wheel range", &FieldBounds::pitchWheel, "pitchWheelRange", Kind::Real, 0, 48, 2, 3,
         [segment](double v) {
             return std::vector<std::string>{segment + "/set-pitchwheel-range", "f",
                                             std::to_string(v)};
         },
         real},
        {"first channel", &FieldBounds::firstChannel, "outputChannelLowest", Kind::Integer, 1, 16,
         3, 2,
         [segment](double v) {
             const int first = static_cast<int>(v);
             return std::vector<std::string>{segment + "/set-midi-channels", "ii",
                                             std::to_string(first), std::to_string(first + 3)};
         },
         [](double v) { return v - 1; }},
        {"last channel", &FieldBounds::lastChannel, "retransmitMaxPolyphony", Kind::Integer, 1, 16,
         4, 5,
         [segment](double v) {
             return std::vector<std::string>{segment + "/set-midi-channels", "ii", "1",
                                             std::to_string(static_cast<int>(v))};
         },
         integer},
        // The low note may push the high one up, the high one go down to the low
        // one.
        {"low note", &FieldBounds::lowNote, "noteMin", Kind::Integer, 0, 127, 30, 31,
         [segment](double v) {
             const int low = static_cast<int>(v);
             return std::vector<std::string>{segment + "/set-range", "ii", std::to_string(low),
                                             std::to_string(std::max(low, 90))};
         },
         integer},
        {"high note", &FieldBounds::highNote, "noteMax", Kind::Integer, 30, 127, 90, 91,
         [segment](double v) {
             return std::vector<std::string>{segment + "/set-range", "ii", "30",
                                             std::to_string(static_cast<int>(v))};
         },
         integer},
        {"vibrato threshold", &FieldBounds::threshold, "vibratoOnsetThresholdX", Kind::Real, 0, 1,
         0.25, 0.5,
         [segment, vibrato](double v) {
             return std::vector<std::string>{segment + "/mapping/" + vibrato +
                                                 "/set-vibrato-threshold",
                                             "f", std::to_string(v)};
         },
         real},
    };
}

TEST_F(HostileFieldsEndToEndTest, TypedHostileTextsAreRefusedOrLimitedAndShownAsStored) {
    startProgram();
    command("/control/segment0/set-midi-mode", {"s", "poly"});
    command("/control/segment0/add-mapping", {"i", std::to_string(kVibratoType)});
    std::string vibrato;
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            command("/control/segment0/list-mappings");
            const std::string listing = osc.waitFor(
                [](const std::string& l) { return l.find("list-mappings/result") != l.npos; },
                5000ms);
            const auto quote = listing.find('"');
            if (quote == std::string::npos)
                return false;
            vibrato = listing.substr(quote + 1, listing.find('"', quote + 1) - quote - 1);
            return true;
        },
        kWait));
    const std::vector<hostile::Text>& texts = hostile::texts();
    const std::vector<ZoneField> fields = zoneFields(vibrato);
    // The last text typed into the sentinel field, after each case: once the
    // preset holds it, the program has handled every key typed before it.
    int sentinel = 10;
    const ZoneField& sentinelField = fields.front(); // the transposition

    // The texts dealt out over the zone fields, round and round, so that
    // each field gets some and each text goes somewhere.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const ZoneField& f = fields[i % fields.size()];
        const hostile::Text& t = texts[i];
        SCOPED_TRACE(std::string(f.name) + " given " + t.name);
        const ZoneField& marker = &f == &sentinelField ? fields[1] : sentinelField;
        const juce::Rectangle<int> field = bounds.*(f.field);

        const std::vector<std::string> reset = f.set(f.resetValue);
        command(reset[0], {reset.begin() + 1, reset.end()});
        ASSERT_TRUE(storedBecomes(
            f.key, [&](const juce::String& v) { return near(v, f.saved(f.resetValue)); }));
        const double expected =
            hostile::storedValue(t, f.kind, f.minimum, f.maximum).value_or(f.resetValue);
        // Typed again (with a new sentinel after it) while the field's value
        // is not yet the one expected: a slow program can lose the keys of
        // a field while it takes the sentinel's. A field that stores a wrong
        // value stores it every time.
        std::optional<juce::String> value;
        for (int attempt = 0; attempt < 3; ++attempt) {
            sentinel = nextSentinel(sentinel);
            ASSERT_TRUE(typeThenSentinel(field, t.text, bounds.*(marker.field), marker.key,
                                         marker.saved(sentinel), sentinel))
                << screenshot("sentinel.png") << "\n"
                << app.outputs();
            value = stored(f.key);
            ASSERT_TRUE(value.has_value());
            if (near(*value, f.saved(expected)))
                break;
        }
        EXPECT_TRUE(near(*value, f.saved(expected)))
            << *value << " for " << f.saved(expected) << "\n"
            << screenshot("stored.png");

        // What the field shows now is what it shows when the engine's value
        // is set over OSC (after another value, so that it is redrawn).
        const juce::Image shown = drawn(field);
        const std::vector<std::string> other = f.set(f.otherValue);
        command(other[0], {other.begin() + 1, other.end()});
        ASSERT_TRUE(test_support::waitUntil([&] { return !same(pixels(field), shown); }, kWait));
        const std::vector<std::string> again = f.set(expected);
        command(again[0], {again.begin() + 1, again.end()});
        EXPECT_TRUE(becomes(field, shown)) << screenshot("shown.png");
    }
}

// The OSC fields: no text of the table is a port or a host. Control stays on
// its port and output on its destination, and each field shows its value
// again.
TEST_F(HostileFieldsEndToEndTest, OscFieldsRefuseHostileTextsAndKeepTheirPorts) {
    startProgram();
    const std::vector<hostile::Text>& texts = hostile::texts();
    const juce::Rectangle<int> FieldBounds::*oscFields[] = {
        &FieldBounds::inputPort, &FieldBounds::outputPort, &FieldBounds::outputHost};
    const juce::Rectangle<int> neutral = bounds.transposition;
    // A first sentinel: once it is stored, the panel has long since shown
    // the settings it started with (its timer synchronises every 50 ms).
    int sentinel = 10;
    // The program has laid its panel out and answers control commands
    // before the first key.
    ASSERT_TRUE(showsText(drawn(neutral))) << screenshot("osc-start.png");
    command("/control/status");
    ASSERT_NE(osc.waitForPrefix("/sonatiles/control/status", 30s), "");
    ASSERT_TRUE(
        typeThenSentinel(std::nullopt, {}, neutral, "outputTransposition", sentinel, sentinel))
        << screenshot("osc-first.png") << "\n"
        << "transposition at " << neutral.toString() << " panel " << panelX << "," << panelTop
        << "\n"
        << app.outputs();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const juce::Rectangle<int> field = bounds.*(oscFields[i % 3]);
        const hostile::Text& t = texts[i];
        SCOPED_TRACE(std::string("OSC field ") + std::to_string(i % 3) + " given " + t.name);
        const juce::Image before = drawn(field);
        ASSERT_TRUE(showsText(before)) << screenshot("osc-before.png");
        // The sentinel is stored, and the reply comes to the output's port:
        // the control port and the destination are still the same.
        sentinel = nextSentinel(sentinel);
        ASSERT_TRUE(
            typeThenSentinel(field, t.text, neutral, "outputTransposition", sentinel, sentinel))
            << screenshot("osc-sentinel.png");
        if (i == 0) // the status line says why, for a while
            screenshot("osc-after-hostile.png");
        EXPECT_TRUE(becomes(field, before)) << screenshot("osc-shown.png");
        command("/control/status");
        EXPECT_NE(osc.waitForPrefix("/sonatiles/control/status", 30s), "")
            << "no reply at the output's port";
    }
}

} // namespace
