/*
 * Builds, saves, finds again and checks the XML frame around a zone list, leaving the zones to the
 * caller. Saving runs from createDocument to write, which asks mayReplace about the target before
 * AtomicFileWriter touches it. Loading runs through SafeXmlReader first and checks the element
 * names only on a tree that passed. Failures come back as a Status, which describe turns into
 * text. No state is kept between calls.
 */
#include "app/PresetFile.h"

#include "app/AtomicFileWriter.h"
#include "app/FileStart.h"
#include "app/SafeXmlReader.h"
#include "app/UnfinishedSaves.h"

#include <cctype>
#include <string>

std::string PresetFile::describe(Status status) {
    switch (status) {
    case Status::Ok:
        return "OK";
    case Status::NotAFile:
        return "Preset file not found";
    case Status::TooLarge:
        return "Preset file too large";
    case Status::Malformed:
        return "Preset file is not well-formed XML";
    case Status::WrongDocumentElement:
        return "Not a Sonatiles preset";
    case Status::NoKeyboardSegments:
        return "Preset has no KeyboardSegments";
    case Status::WriteFailed:
        return "Preset file could not be written";
    case Status::ZonesRejected:
        return "Preset zones could not be loaded";
    case Status::NotAPresetTarget:
        return "Refusing to overwrite a file that is not a Sonatiles preset";
    case Status::Unreadable:
        return "Preset file could not be read";
    case Status::TooDeep:
        return "Preset file nests its elements too deeply";
    case Status::UnsupportedXml:
        return "Preset file holds a document type declaration or a processing instruction";
    }
    return "Unknown preset error";
}

// Takes ownership of the zone list: release() hands the raw pointer to the new parent, which
// deletes it with the tree. A null list still gives a document, but one without the child, which
// read() would answer with NoKeyboardSegments.
std::unique_ptr<juce::XmlElement>
PresetFile::createDocument(std::unique_ptr<juce::XmlElement> keyboardSegments) {
    auto document = std::make_unique<juce::XmlElement>(kDocumentElement);
    document->setAttribute(kFormatAttribute, kFormatVersion);
    if (keyboardSegments != nullptr)
        document->addChildElement(keyboardSegments.release());
    return document;
}

namespace {

// How much of an existing file is read to tell whether it is a preset: its
// document element comes first, after at most a declaration and comments.
constexpr int kPresetHeadBytes = 4096;

// Whether the text of a file's beginning opens a preset document.
bool opensPresetDocument(const std::string& head) {
    std::size_t at = 0;
    if (head.compare(0, 3, "\xEF\xBB\xBF") == 0)
        at = 3;
    const auto skipSpace = [&] {
        while (at < head.size() && std::isspace(static_cast<unsigned char>(head[at])) != 0)
            ++at;
    };
    // Each round skips white space and then one declaration or comment. For "<?xml version="1.0"?>
    // <!-- a --> <SonatilesPreset>" two rounds skip and the third breaks out at the element. A
    // construct whose end lies beyond the bytes read counts as no preset.
    for (;;) {
        skipSpace();
        if (head.compare(at, 2, "<?") == 0) {
            const std::size_t end = head.find("?>", at + 2);
            if (end == std::string::npos)
                return false;
            at = end + 2;
        } else if (head.compare(at, 4, "<!--") == 0) {
            // The search starts behind the opening four characters, so the dashes of "<!-->" are
            // not taken for the comment's own end.
            const std::size_t end = head.find("-->", at + 4);
            if (end == std::string::npos)
                return false;
            at = end + 3;
        } else {
            break;
        }
    }
    const std::string open = std::string("<") + PresetFile::kDocumentElement;
    if (head.compare(at, open.size(), open) != 0)
        return false;
    // The name must end here: "<SonatilesPreset>" and "<SonatilesPreset format=" pass,
    // "<SonatilesPresets>" does not. A head that stops right after the name is refused too, as its
    // next character is unknown.
    at += open.size();
    return at < head.size() && (head[at] == '>' || head[at] == '/' ||
                                std::isspace(static_cast<unsigned char>(head[at])) != 0);
}

} // namespace

bool PresetFile::mayReplace(const juce::File& file) {
    const FileStart::Result start =
        FileStart::read(file, kPresetHeadBytes, FileStart::Links::Follow);
    // Of the outcomes other than Read, only Missing permits a write; a file whose beginning could
    // not be obtained is therefore kept.
    if (start.kind != FileStart::Kind::Read)
        return start.kind == FileStart::Kind::Missing; // or a broken link to nothing
    // Empty means zero bytes. A file holding only white space goes to the scan, finds no element
    // and is refused.
    return start.bytes.empty() || opensPresetDocument(start.bytes);
}

PresetFile::Status PresetFile::write(const juce::File& file, const juce::XmlElement& document) {
    // Tested before mayReplace, so an invalid File or a directory gives WriteFailed and not
    // NotAPresetTarget.
    if (file == juce::File() || file.isDirectory())
        return Status::WriteFailed;
    if (!mayReplace(file))
        return Status::NotAPresetTarget;
    // The default format writes <?xml version="1.0" encoding="UTF-8"?> and no
    // DOCTYPE.
    return AtomicFileWriter::write(file, document, juce::XmlElement::TextFormat())
               ? Status::Ok
               : Status::WriteFailed;
}

int PresetFile::removeUnfinishedSaves(const juce::File& savedPreset) {
    if (savedPreset == juce::File())
        return 0;
    // The head is made from the same element name and the same default TextFormat that write()
    // uses. Changing the format in one place only would stop leftovers from being recognised.
    const std::string head =
        UnfinishedSaves::documentHead(kDocumentElement, juce::XmlElement::TextFormat());
    // The result adds two counts: files beside this preset, and temporaries for the preset
    // extension anywhere directly in its folder.
    return UnfinishedSaves::removeBeside(savedPreset, head, UnfinishedSaves::WholeDocuments::Keep) +
           UnfinishedSaves::removeTemporariesIn(savedPreset.getParentDirectory(), kExtension, head);
}

namespace {

// Folds the reader's statuses into the smaller set shown to users. read() calls it only after a
// failure. The switch has no default label, so a compiler that warns about unhandled enumerators
// can point out a new one.
PresetFile::Status presetStatus(SafeXmlReader::Status status) {
    using Xml = SafeXmlReader::Status;
    switch (status) {
    case Xml::Ok:
        return PresetFile::Status::Ok;
    case Xml::NotAFile:
        return PresetFile::Status::NotAFile;
    case Xml::Unreadable:
        return PresetFile::Status::Unreadable;
    case Xml::TooLarge:
        return PresetFile::Status::TooLarge;
    case Xml::TooDeep:
        return PresetFile::Status::TooDeep;
    case Xml::DocumentType:
    case Xml::ProcessingInstruction:
        return PresetFile::Status::UnsupportedXml;
    case Xml::NotUtf8:
    case Xml::Malformed:
        break;
    }
    return PresetFile::Status::Malformed;
}

} // namespace

PresetFile::ReadResult PresetFile::read(const juce::File& file) {
    ReadResult result;
    SafeXmlReader::Result xml = SafeXmlReader::readFile(file, kMaximumFileSize);
    if (xml.status != SafeXmlReader::Status::Ok) {
        result.status = presetStatus(xml.status);
        return result;
    }
    // From here the local pointer owns the tree. The early returns below free it and leave both
    // pointers in the result null.
    std::unique_ptr<juce::XmlElement> document = std::move(xml.document);
    // The framework's tag-name test ignores letter case; preset names do not.
    if (document->getTagName() != kDocumentElement) {
        result.status = Status::WrongDocumentElement;
        return result;
    }
    const juce::XmlElement* segments = nullptr;
    // Only direct children are looked at, and the search stops at the first match; a list nested
    // deeper is not found.
    for (const juce::XmlElement* child : document->getChildIterator()) {
        if (child->getTagName() == kSegmentsElement) {
            segments = child;
            break;
        }
    }
    if (segments == nullptr) {
        result.status = Status::NoKeyboardSegments;
        return result;
    }
    result.status = Status::Ok;
    result.keyboardSegments = segments;
    // Moving the unique_ptr transfers ownership without moving the elements, so the segments
    // pointer set just above stays valid for as long as the result keeps its document.
    result.document = std::move(document);
    return result;
}

juce::File PresetFile::fileForPath(const std::string& path) {
    // Without this test an empty text would resolve to the working directory itself.
    if (path.empty())
        return {};
    return juce::File::getCurrentWorkingDirectory().getChildFile(
        juce::String::fromUTF8(path.c_str()));
}
