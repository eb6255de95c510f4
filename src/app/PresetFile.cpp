#include "app/PresetFile.h"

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
    }
    return "Unknown preset error";
}

std::unique_ptr<juce::XmlElement>
PresetFile::createDocument(std::unique_ptr<juce::XmlElement> keyboardSegments) {
    auto document = std::make_unique<juce::XmlElement>(kDocumentElement);
    document->setAttribute(kFormatAttribute, kFormatVersion);
    if (keyboardSegments != nullptr)
        document->addChildElement(keyboardSegments.release());
    return document;
}

PresetFile::Status PresetFile::write(const juce::File& file, const juce::XmlElement& document) {
    if (file == juce::File() || file.isDirectory())
        return Status::WriteFailed;
    // The default format writes <?xml version="1.0" encoding="UTF-8"?> and no
    // DOCTYPE; writing goes through a temporary file that then replaces the
    // target.
    return document.writeTo(file, juce::XmlElement::TextFormat()) ? Status::Ok
                                                                  : Status::WriteFailed;
}

namespace {

// The framework's parser accepts a document cut off inside its closing tag
// ("...</Sonatil"), which would load a truncated preset as if it were whole.
// A complete document ends with its element's closing tag, followed by
// nothing but white space; only an element without children may close itself.
bool endsWithClosingTag(const juce::String& text, const juce::XmlElement& element) {
    const juce::String trimmed = text.trimEnd();
    if (!trimmed.endsWithChar('>'))
        return false;
    const juce::String beforeBracket = trimmed.dropLastCharacters(1).trimEnd();
    if (beforeBracket.endsWithChar('/'))
        return element.getNumChildElements() == 0;
    return beforeBracket.endsWith("</" + element.getTagName());
}

} // namespace

PresetFile::ReadResult PresetFile::read(const juce::File& file) {
    ReadResult result;
    if (file == juce::File() || !file.existsAsFile()) {
        result.status = Status::NotAFile;
        return result;
    }
    if (file.getSize() > kMaximumFileSize) {
        result.status = Status::TooLarge;
        return result;
    }

    const juce::String text = file.loadFileAsString();
    std::unique_ptr<juce::XmlElement> document = juce::parseXML(text);
    if (document == nullptr || !endsWithClosingTag(text, *document)) {
        result.status = Status::Malformed;
        return result;
    }
    // The framework's tag-name test ignores letter case; preset names do not.
    if (document->getTagName() != kDocumentElement) {
        result.status = Status::WrongDocumentElement;
        return result;
    }
    const juce::XmlElement* segments = nullptr;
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
    result.document = std::move(document);
    return result;
}

juce::File PresetFile::fileForPath(const std::string& path) {
    if (path.empty())
        return {};
    return juce::File::getCurrentWorkingDirectory().getChildFile(
        juce::String::fromUTF8(path.c_str()));
}
