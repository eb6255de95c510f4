#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

// The frame of a preset file: an XML document whose element "SonatilesPreset"
// (attribute "format" = "0.1") holds exactly one "KeyboardSegments" element,
// the zone list written and read by the MIDI input controller. This class
// writes and checks the frame; it never touches the zones itself.
//
// Stateless; any thread.
class PresetFile {
public:
    static constexpr const char* kDocumentElement = "SonatilesPreset";
    static constexpr const char* kFormatAttribute = "format";
    static constexpr const char* kFormatVersion = "0.1";
    static constexpr const char* kSegmentsElement = "KeyboardSegments";
    static constexpr const char* kExtension = ".snpreset";
    static constexpr const char* kFilePattern = "*.snpreset";
    // A preset of eight zones with every mapping is a few tens of kilobytes;
    // files beyond this size are refused before they are read.
    static constexpr juce::int64 kMaximumFileSize = 16 * 1024 * 1024;

    enum class Status {
        Ok,
        NotAFile,             // missing, a directory, or not a regular file
        TooLarge,             // larger than kMaximumFileSize
        Malformed,            // not well-formed XML, or cut short
        WrongDocumentElement, // the document element is not "SonatilesPreset"
        NoKeyboardSegments,   // no "KeyboardSegments" child
        WriteFailed,          // the file could not be written
        ZonesRejected,        // the zone list did not load
        NotAPresetTarget,     // the file to save over holds something else
        Unreadable,           // the file could not be opened or read
        TooDeep,              // elements nested beyond SafeXmlReader::kMaximumDepth
        UnsupportedXml        // a document type declaration or a processing instruction
    };

    // A short English description of a status, for diagnostics.
    static std::string describe(Status status);

    // The document element with the zone list as its only child.
    static std::unique_ptr<juce::XmlElement>
    createDocument(std::unique_ptr<juce::XmlElement> keyboardSegments);

    // Writes the document with an XML declaration naming UTF-8 and no
    // document type declaration, replacing an existing preset or an empty
    // file. Any other existing file (one that does not begin as a preset
    // document, or something that is no regular file) is left untouched and
    // gives NotAPresetTarget: a save, which may come from another program,
    // never destroys what is not a preset. The file is replaced whole or
    // not at all (AtomicFileWriter): a crash leaves either the old preset or
    // the new one, and at most one temporary file beside it.
    static Status write(const juce::File& file, const juce::XmlElement& document);

    // Removes what saves cut short left beside a preset the program saved:
    // the temporary files of that preset (AtomicFileWriter's and those of
    // earlier versions, UnfinishedSaves) and AtomicFileWriter's of any
    // other preset in its folder. Files that do not begin as a preset
    // stay. The number removed; 0 for an invalid File.
    static int removeUnfinishedSaves(const juce::File& savedPreset);

    // Whether an existing file may be replaced by a preset: an empty regular
    // file, or one whose first element, after an optional byte order mark,
    // XML declaration, comments and white space, is "SonatilesPreset". Only
    // the beginning of the file is read; a file that does not exist gives
    // true.
    static bool mayReplace(const juce::File& file);

    // A checked preset document. On Ok, `document` owns the whole tree and
    // `keyboardSegments` points into it; otherwise both are null.
    struct ReadResult {
        Status status = Status::NotAFile;
        std::unique_ptr<juce::XmlElement> document;
        const juce::XmlElement* keyboardSegments = nullptr;
    };
    // Reads and checks the frame. The file goes through SafeXmlReader, so a
    // hostile or damaged file fails here, quickly, and never reaches the
    // zones. Names are compared exactly (case-sensitive); the "format"
    // attribute and any other content are ignored.
    static ReadResult read(const juce::File& file);

    // The file for a path text: absolute as it is, relative to the current
    // working directory otherwise. An empty text gives an invalid File.
    static juce::File fileForPath(const std::string& path);
};
