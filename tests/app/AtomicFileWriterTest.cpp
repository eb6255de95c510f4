#include "app/AtomicFileWriter.h"
#include "app/ChildProcess.h"
#include "app/ControllerTestSupport.h"
#include "app/PreferencesFileTestSupport.h"
#include "app/PresetFile.h"
#include "app/SafeXmlReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kFolderVariable = "SONATILES_SAVE_LOOP_FOLDER";
constexpr const char* kSavingLine = "saving";
// Big enough that writing and flushing take most of each turn of the loop.
constexpr int kSegments = 2000;
constexpr int kKeys = 300;

juce::File presetIn(const juce::File& folder) {
    return folder.getChildFile("song.snpreset");
}

// Saved by the test itself only (writeIfNeeded), never by its timer.
std::unique_ptr<PreferencesFile> preferencesIn(const juce::File& folder) {
    return preferencesFileWithDelay(folder, 3600 * 1000);
}

// The whole file as one open file sees it (the framework's reader asks for
// the size by name, and may get the size of a newer file).
std::string contentOf(const juce::File& file) {
    std::string content;
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<unreadable>";
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return content;
}

// Every file of the folder that is not one of the two targets.
std::vector<std::string> othersIn(const juce::File& folder) {
    std::vector<std::string> names;
    for (const juce::File& f :
         folder.findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
        if (f.getFileName() != "song.snpreset" && f.getFileName() != "Sonatiles.properties")
            names.push_back(f.getFileName().toStdString());
    return names;
}

// Run as a child process by the test below, never by itself: saves a big
// preset and the preferences, again and again, until it is killed.
TEST(AtomicFileWriterChild, DISABLED_SavesUntilKilled) {
    const char* folderName = std::getenv(kFolderVariable);
    if (folderName == nullptr)
        GTEST_SKIP() << kFolderVariable << " is not set";
    const juce::File folder(folderName);
    auto preferences = preferencesIn(folder);
    for (int k = 0; k < kKeys; ++k)
        preferences->setValue("Key" + juce::String(k), "value " + juce::String(k));
    auto segments = std::make_unique<juce::XmlElement>(PresetFile::kSegmentsElement);
    for (int s = 0; s < kSegments; ++s)
        segments->createNewChildElement("Segment")->setAttribute("index", s);
    juce::XmlElement* counter = segments.get();
    const auto document = PresetFile::createDocument(std::move(segments));
    for (int turn = 0;; ++turn) {
        counter->setAttribute("turn", turn);
        ASSERT_EQ(PresetFile::write(presetIn(folder), *document), PresetFile::Status::Ok);
        preferences->setValue("Turn", turn);
        ASSERT_TRUE(preferences->writeIfNeeded());
        if (turn == 0) {
            std::printf("%s\n", kSavingLine);
            std::fflush(stdout);
        }
    }
}

// A process killed (SIGKILL) at a random moment while it saves, many times
// over: each target is whole every time, each has at most one temporary
// file beside it, and the next start removes those.
TEST(AtomicFileWriterTest, SavesKilledAnywhereLeaveWholeFilesAndAtMostOneTemporaryEach) {
    constexpr int kKills = 30;
    TempFolder temp;
    const juce::File folder = temp.path();
    const std::string program = juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                                    .getFullPathName()
                                    .toStdString();
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayMs(0, 40);
    int killedMidSave = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        ChildProcess::Options options;
        options.output = ChildProcess::Stream::pipe();
        options.searchPath = false;
        options.environment = {std::string(kFolderVariable) + "=" +
                               folder.getFullPathName().toStdString()};
        ChildProcess child;
        ASSERT_TRUE(child.start({program, "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=AtomicFileWriterChild.DISABLED_SavesUntilKilled"},
                                options))
            << child.error();
        std::string line;
        bool saving = false;
        while (!saving &&
               child.readLine(line, std::chrono::seconds(60)) == ChildProcess::ReadResult::Line)
            saving = line == kSavingLine;
        ASSERT_TRUE(saving) << "the saving process did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        child.kill();

        const PresetFile::ReadResult preset = PresetFile::read(presetIn(folder));
        ASSERT_EQ(preset.status, PresetFile::Status::Ok);
        EXPECT_EQ(preset.keyboardSegments->getNumChildElements(), kSegments);
        const SafeXmlReader::Result preferences =
            SafeXmlReader::readFile(preferencesFileIn(folder), PreferencesFile::kMaximumFileSize);
        ASSERT_EQ(preferences.status, SafeXmlReader::Status::Ok);
        EXPECT_EQ(preferences.document->getNumChildElements(), kKeys + 1);

        const std::vector<std::string> others = othersIn(folder);
        for (const std::string& name : others)
            EXPECT_TRUE(name == ".song.snpreset.tmp" || name == ".Sonatiles.properties.tmp")
                << name;
        EXPECT_LE(others.size(), 2u);
        if (!others.empty())
            ++killedMidSave;
    }
    std::printf("%d of %d kills left a temporary file\n", killedMidSave, kKills);

    // The next start of each kind of file.
    PresetFile::removeUnfinishedSaves(presetIn(folder));
    preferencesIn(folder).reset();
    EXPECT_TRUE(othersIn(folder).empty());
    EXPECT_EQ(PresetFile::read(presetIn(folder)).status, PresetFile::Status::Ok);
}

// Two writers of the same file take turns (here two threads; two processes
// lock the same way), without one starving the other: a reader never sees anything but one whole
// content, and nothing is left beside the file.
TEST(AtomicFileWriterTest, ConcurrentSavesOfOneFileTakeTurns) {
    TempFolder temp;
    const juce::File target = temp.child("both.snpreset");
    const std::string contents[] = {std::string(200000, 'a'), std::string(300000, 'b')};
    ASSERT_TRUE(AtomicFileWriter::write(target, contents[0].data(), contents[0].size()));
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (const std::string& content : contents)
        writers.emplace_back([&, content] {
            for (int i = 0; i < 100; ++i)
                if (!AtomicFileWriter::write(target, content.data(), content.size()))
                    ++failures;
        });
    int reads = 0;
    int torn = 0;
    std::thread reader([&] {
        while (!done.load()) {
            const std::string text = contentOf(target);
            ++reads;
            if (text != contents[0] && text != contents[1])
                ++torn;
        }
    });
    for (std::thread& w : writers)
        w.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(temp.path().findChildFiles(juce::File::findFilesAndDirectories, false, "*").size(),
              1);
}

// The permissions of the file stay those the user gave it.
TEST(AtomicFileWriterTest, AReplacedFileKeepsItsPermissions) {
    TempFolder temp;
    const juce::File target = temp.child("private.properties");
    ASSERT_TRUE(AtomicFileWriter::write(target, "one", 3));
    ASSERT_EQ(::chmod(target.getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE(AtomicFileWriter::write(target, "two", 3));
    struct stat info {};
    ASSERT_EQ(::stat(target.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(target.loadFileAsString(), "two");
}

} // namespace
