#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>
#include <string>

// Reads XML documents that may come from anywhere (a preset sent by an OSC
// client, a file edited by hand, a file cut short by a full disk) without
// handing the framework's parser what it cannot survive. juce::XmlDocument
// (7.0.5) recurses once per nesting level until the stack runs out, loops for
// ever on a processing instruction followed by text inside an element
// ("<a><?x?>b"), reads past the end of its text on a character reference cut
// short ("&#x" at the end) or on a UTF-8 lead byte without its continuation
// bytes, and takes a document cut off inside a closing tag for a whole one.
//
// A single bounded pass over the bytes refuses all of these, and anything
// else that is not a well-formed document of the plain kind this program
// writes, before the framework's parser is run on them:
// - UTF-8 only (a UTF-8 byte order mark is skipped), no NUL bytes;
// - no document type declaration, and processing instructions only before
//   the document element (the XML declaration);
// - at most kMaximumDepth nested elements;
// - every start tag closed by an end tag of the same name, and after the
//   document element nothing but white space and comments;
// - references only to the five predefined entities and to characters, each
//   complete up to its ';'.
//
// Stateless; any thread.
class SafeXmlReader {
public:
    // Far beyond any real document of this program (presets nest five
    // levels), and far below what the framework's parser survives on a
    // thread's stack.
    static constexpr int kMaximumDepth = 1000;

    enum class Status {
        Ok,
        NotAFile,              // missing, a directory, or not a regular file
        Unreadable,            // could not be opened or read
        TooLarge,              // larger than the size limit given
        NotUtf8,               // NUL bytes or invalid UTF-8
        DocumentType,          // a document type declaration
        ProcessingInstruction, // a processing instruction after the prolog
        TooDeep,               // more than kMaximumDepth nested elements
        Malformed              // empty, cut short or otherwise not well-formed
    };

    // A short English description of a status, for messages.
    static std::string describe(Status status);

    struct Result {
        Status status = Status::NotAFile;
        // The parsed document on Ok, null otherwise.
        std::unique_ptr<juce::XmlElement> document;
        // On Ok: the offset, in bytes from the start of the data, just past
        // the '>' of the document element's start tag.
        std::size_t startTagEnd = 0;
    };

    // Checks the bytes without parsing them; `document` stays null.
    static Result check(const char* data, std::size_t size);
    // Checks the bytes and, when they pass, parses them.
    static Result parse(const char* data, std::size_t size);
    // Reads a regular file of at most maximumSize bytes (never more than that
    // is read, so a device or a pipe cannot stall or flood the reader) and
    // parses it.
    static Result readFile(const juce::File& file, juce::int64 maximumSize);
    // The same, checking only.
    static Result checkFile(const juce::File& file, juce::int64 maximumSize);
};
