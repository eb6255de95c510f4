/*
 * Bytes pass through fixed stages, and the first one that fails decides the Status: a bounded
 * read, a UTF-8 check, one scan for structure, and only then juce::parseXML. The order matters,
 * because the scan decodes characters without bounds checks and relies on the UTF-8 check before
 * it. Parsing starts with the same check that callers can run alone, and both file entry points
 * share one reading function. Nothing is kept between calls.
 */
#include "app/SafeXmlReader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Status = SafeXmlReader::Status;

bool isXmlSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isAsciiLetterOrDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Maps A to Z only; every other byte, including those of multi-byte characters, comes back
// unchanged whatever the locale.
char lowerAscii(unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing beyond
// U+10FFFF) without NUL bytes.
bool isUtf8WithoutNul(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        if (c == 0)
            return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the number of continuation bytes, its own payload bits and the
        // smallest code point that needs this length. Bytes C3 A9 give 3, then (3 << 6) | 0x29 =
        // 0xE9. Bytes C0 80 give 0, which is below 0x80 and so refused as overlong.
        std::size_t extra = 0;
        juce::uint32 codePoint = 0;
        juce::uint32 smallest = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            codePoint = c & 0x1F;
            smallest = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            codePoint = c & 0x0F;
            smallest = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            codePoint = c & 0x07;
            smallest = 0x10000;
        } else {
            // A continuation byte with no lead byte before it (80 to BF), or a byte from F8 up.
            return false;
        }
        // n - i still counts the lead byte, so a sequence needs extra + 1 bytes left. This keeps
        // p[i + k] inside the data when the text is cut in mid-character.
        if (n - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned b = p[i + k];
            if ((b & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (b & 0x3F);
        }
        if (codePoint < smallest || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// The characters a character reference may stand for. The framework's writer
// writes every character outside printable ASCII as a decimal reference
// ("&#1;", "&#233;"), so any character but NUL is taken; the framework reads
// NUL as nothing.
bool isReferableCharacter(juce::uint32 c) {
    return c >= 1 && c <= 0x10FFFF;
}

// One pass over UTF-8 text already known to be valid and free of NUL bytes.
// Names follow the framework parser's own rule (ASCII letters, digits and
// "_-:." and, from U+00A0 on, letters and digits), so that every document
// that passes is split into the same tags and attributes by that parser.
class Scanner {
public:
    Scanner(const unsigned char* data, std::size_t size) : p_(data), n_(size) {}

    // Starts at byte offset start and walks to the end of the data, with open_ as the stack of
    // unclosed elements. rootSeen turns true once a start tag is complete, rootDone once the
    // document element is closed. startTagEnd may already be set when a later error is returned,
    // so a caller must go by the status.
    Status run(std::size_t start, std::size_t& startTagEnd) {
        pos_ = start;
        bool rootSeen = false;
        bool rootDone = false;
        while (pos_ < n_) {
            const unsigned char c = p_[pos_];
            if (c != '<') {
                if (open_.empty()) {
                    // Outside the document element only white space.
                    if (!isXmlSpace(c))
                        return Status::Malformed;
                    ++pos_;
                } else if (c == '&') {
                    if (!skipReference())
                        return Status::Malformed;
                } else {
                    ++pos_;
                }
                continue;
            }
            if (startsWith("<!--")) {
                // The opening is stepped over before the search, otherwise the dashes of "<!-->"
                // would serve as both its start and its end.
                pos_ += 4;
                if (!skipPast("-->"))
                    return Status::Malformed;
                continue;
            }
            if (startsWith("<?")) {
                // The framework loops for ever on one inside an element;
                // after the document element it would be ignored, like any
                // other content there.
                if (rootSeen)
                    return Status::ProcessingInstruction;
                pos_ += 2;
                if (!skipPast("?>"))
                    return Status::Malformed;
                continue;
            }
            if (startsWith("<![CDATA[")) {
                if (open_.empty())
                    return Status::Malformed;
                pos_ += 9;
                if (!skipPast("]]>"))
                    return Status::Malformed;
                continue;
            }
            if (startsWith("<!DOCTYPE"))
                return Status::DocumentType;
            // Has to come after the tests for comments, CDATA and DOCTYPE, which share this
            // prefix; whatever is left is refused. DOCTYPE is matched in capitals only, so
            // "<!doctype" ends here.
            if (startsWith("<!"))
                return Status::Malformed;
            if (startsWith("</")) {
                if (open_.empty())
                    return Status::Malformed;
                pos_ += 2;
                const Name name = readName();
                const Name expected = open_.back();
                // Equal lengths are established first, so memcmp stays within both names. The
                // comparison is by bytes: "<a></A>" fails. "</>" fails too, since a name on the
                // stack has at least one byte.
                if (name.length != expected.length ||
                    std::memcmp(p_ + name.start, p_ + expected.start, name.length) != 0)
                    return Status::Malformed;
                skipSpaces();
                if (pos_ >= n_ || p_[pos_] != '>')
                    return Status::Malformed;
                ++pos_;
                open_.pop_back();
                if (open_.empty())
                    rootDone = true;
                continue;
            }

            // A start tag; only one document element.
            if (rootDone)
                return Status::Malformed;
            // Taken before the name is pushed: an empty stack here means that this tag opens the
            // document element.
            const bool isRoot = open_.empty();
            ++pos_;
            const Name name = readName();
            if (name.length == 0)
                return Status::Malformed;
            bool selfClosing = false;
            // Each turn ends the tag, fails or consumes one whole attribute, so the loop always
            // moves forward. A '/' without '>' goes to skipAttribute, which refuses it because it
            // is no name character.
            for (;;) {
                skipSpaces();
                if (pos_ >= n_)
                    return Status::Malformed;
                if (startsWith("/>")) {
                    pos_ += 2;
                    selfClosing = true;
                    break;
                }
                if (p_[pos_] == '>') {
                    ++pos_;
                    break;
                }
                if (!skipAttribute())
                    return Status::Malformed;
            }
            rootSeen = true;
            // An offset from the start of the data, byte order mark included: 3 for "<a>", 6 when
            // the mark precedes it.
            if (isRoot)
                startTagEnd = pos_;
            if (selfClosing) {
                if (isRoot)
                    rootDone = true;
                continue;
            }
            // Tested before the push, so open_ never holds more than kMaximumDepth names. The
            // stack is a vector, so deep nesting costs heap memory and no call stack.
            if (open_.size() >= static_cast<std::size_t>(SafeXmlReader::kMaximumDepth))
                return Status::TooDeep;
            open_.push_back(name);
        }
        // Also the answer for empty input, for white space or comments alone, and for elements
        // still open at the end.
        return rootDone ? Status::Ok : Status::Malformed;
    }

private:
    // An offset and a length into the scanned bytes instead of a copy, so a name is good only
    // while that buffer lives.
    struct Name {
        std::size_t start = 0;
        std::size_t length = 0;
    };

    // pos_ never exceeds n_, so the subtraction cannot wrap, and a text longer than what is left
    // simply does not match.
    bool startsWith(const char* text) const {
        const std::size_t length = std::strlen(text);
        return n_ - pos_ >= length && std::memcmp(p_ + pos_, text, length) == 0;
    }

    // Moves past the next occurrence of the terminator; false when there is
    // none.
    bool skipPast(const char* terminator) {
        const std::size_t length = std::strlen(terminator);
        const unsigned char* end = p_ + n_;
        const unsigned char* found = std::search(p_ + pos_, end, terminator, terminator + length);
        if (found == end)
            return false;
        pos_ = static_cast<std::size_t>(found - p_) + length;
        return true;
    }

    void skipSpaces() {
        while (pos_ < n_ && isXmlSpace(p_[pos_]))
            ++pos_;
    }

    // The code point at pos_ and its length in bytes.
    juce::uint32 codePointAt(std::size_t& length) const {
        // Needs pos_ < n_ at the first byte of a character. The continuation bytes are read
        // unchecked, which only the earlier UTF-8 validation permits.
        const unsigned c = p_[pos_];
        if (c < 0x80) {
            length = 1;
            return c;
        }
        length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four.
        juce::uint32 codePoint = c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            codePoint = (codePoint << 6) | (p_[pos_ + k] & 0x3F);
        return codePoint;
    }

    static bool isNameCharacter(juce::uint32 c) {
        if (c < 0x80)
            return isAsciiLetterOrDigit(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                   c == ':' || c == '.';
        if (c < 0xA0)
            return false;
        return juce::CharacterFunctions::isLetterOrDigit(static_cast<juce::juce_wchar>(c));
    }

    // Advances by whole characters, so pos_ stays on a character boundary. Length 0 means that no
    // name starts here; callers must treat that as an error themselves.
    Name readName() {
        Name name{pos_, 0};
        while (pos_ < n_) {
            std::size_t length = 0;
            if (!isNameCharacter(codePointAt(length)))
                break;
            pos_ += length;
        }
        name.length = pos_ - name.start;
        return name;
    }

    // name = "value" or name = 'value'.
    bool skipAttribute() {
        if (readName().length == 0)
            return false;
        skipSpaces();
        if (pos_ >= n_ || p_[pos_] != '=')
            return false;
        ++pos_;
        skipSpaces();
        if (pos_ >= n_ || (p_[pos_] != '"' && p_[pos_] != '\''))
            return false;
        // Only the same quote ends the value, so the apostrophe in "it's" is plain text between
        // double quotes.
        const unsigned char quote = p_[pos_++];
        while (pos_ < n_ && p_[pos_] != quote) {
            if (p_[pos_] == '&') {
                if (!skipReference())
                    return false;
            } else {
                ++pos_;
            }
        }
        // The loop stops at the closing quote or at the end of the data; the latter is an
        // attribute cut short.
        if (pos_ >= n_)
            return false;
        ++pos_;
        return true;
    }

    // At '&': one of the five predefined entities (in any letter case, as the
    // framework reads them) or a complete character reference.
    bool skipReference() {
        ++pos_;
        if (pos_ < n_ && p_[pos_] == '#') {
            ++pos_;
            const bool hex = pos_ < n_ && (p_[pos_] == 'x' || p_[pos_] == 'X');
            if (hex)
                ++pos_;
            // Seven digits reach at most 0xFFFFFFF in hex or 9999999 in decimal, so the 32-bit
            // value cannot overflow before the range test. "&#233;" builds 2, 23, 233. Leading
            // zeros count as digits too.
            juce::uint32 value = 0;
            int digits = 0;
            while (pos_ < n_ && p_[pos_] != ';') {
                const int digit = hex ? juce::CharacterFunctions::getHexDigitValue(p_[pos_])
                                      : (p_[pos_] >= '0' && p_[pos_] <= '9' ? p_[pos_] - '0' : -1);
                // Seven digits hold every character there is.
                if (digit < 0 || ++digits > 7)
                    return false;
                value = value * (hex ? 16u : 10u) + static_cast<juce::uint32>(digit);
                ++pos_;
            }
            // Refuses a reference without its ';', one without digits such as "&#x;", and a value
            // out of range.
            if (pos_ >= n_ || digits == 0 || !isReferableCharacter(value))
                return false;
            ++pos_;
            return true;
        }
        // The ';' is part of each entry, so "&ampx" matches nothing while "&AMP;" matches the
        // first.
        for (const char* entity : {"amp;", "lt;", "gt;", "quot;", "apos;"}) {
            const std::size_t length = std::strlen(entity);
            // A shorter entry may still fit: with "lt;" left, "amp;" is skipped and the next one
            // matches.
            if (n_ - pos_ < length)
                continue;
            std::size_t k = 0;
            while (k < length && lowerAscii(p_[pos_ + k]) == entity[k])
                ++k;
            if (k == length) {
                pos_ += length;
                return true;
            }
        }
        return false;
    }

    // Borrowed, not owned: the bytes must outlive the scanner.
    const unsigned char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    std::vector<Name> open_; // the elements open at pos_, outermost first
};

std::size_t byteOrderMarkLength(const unsigned char* p, std::size_t n) {
    return n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF ? 3 : 0;
}

// Reads at most maximumSize bytes of a regular file. Opened without blocking
// and tested on the open descriptor, so that a pipe or a device put in the
// file's place is refused rather than waited on or read for ever.
Status readRegularFile(const juce::File& file, juce::int64 maximumSize, std::vector<char>& bytes) {
    if (file == juce::File())
        return Status::NotAFile;
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A missing path counts as no file; other failures, such as denied permission, as unreadable.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? Status::NotAFile : Status::Unreadable;
    struct stat info {};
    Status status = Status::Ok;
    // From here on outcomes go into status instead of returning, so that every path reaches the
    // close.
    if (::fstat(fd, &info) != 0)
        status = Status::Unreadable;
    else if (!S_ISREG(info.st_mode))
        status = Status::NotAFile;
    else if (info.st_size > maximumSize)
        status = Status::TooLarge;
    else {
        // One byte more than allowed tells a file that grew meanwhile.
        const std::size_t limit = static_cast<std::size_t>(maximumSize) + 1;
        // The spare byte lets the end of the file show without growing the buffer: 100 bytes get a
        // buffer of 101, and the second read returns 0. It also keeps the buffer from being empty,
        // which doubling could never enlarge.
        bytes.resize(std::min(static_cast<std::size_t>(info.st_size) + 1, limit));
        std::size_t filled = 0;
        for (;;) {
            if (filled == bytes.size()) {
                if (bytes.size() >= limit)
                    break;
                bytes.resize(std::min(bytes.size() * 2, limit));
            }
            // The space offered is never zero, since a full buffer was grown or left above; a
            // result of 0 therefore means the end of the file.
            const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                status = Status::Unreadable;
                break;
            }
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        bytes.resize(filled);
        // Only a file that grew after fstat can fill the extra byte of the limit.
        if (status == Status::Ok && filled > static_cast<std::size_t>(maximumSize))
            status = Status::TooLarge;
    }
    ::close(fd);
    return status;
}

} // namespace

std::string SafeXmlReader::describe(Status status) {
    switch (status) {
    case Status::Ok:
        return "OK";
    case Status::NotAFile:
        return "not a file";
    case Status::Unreadable:
        return "cannot be read";
    case Status::TooLarge:
        return "too large";
    case Status::NotUtf8:
        return "not UTF-8 text";
    case Status::DocumentType:
        return "holds a document type declaration";
    case Status::ProcessingInstruction:
        return "holds a processing instruction inside the document";
    case Status::TooDeep:
        // Built from the constant, so the message follows a change of the limit.
        return "nests elements more than " + std::to_string(kMaximumDepth) + " deep";
    case Status::Malformed:
        return "not well-formed XML, or cut short";
    }
    return "unknown XML error";
}

SafeXmlReader::Result SafeXmlReader::check(const char* data, std::size_t size) {
    Result result;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // Null with size 0 is let through as empty text, which the scan then reports as Malformed.
    if (data == nullptr && size != 0) {
        result.status = Status::Malformed;
        return result;
    }
    if (!isUtf8WithoutNul(bytes, size)) {
        result.status = Status::NotUtf8;
        return result;
    }
    Scanner scanner(bytes, size);
    result.status = scanner.run(byteOrderMarkLength(bytes, size), result.startTagEnd);
    // "<a>" sets the offset to 3 and then fails because the element stays open; the reset keeps
    // such a value from callers.
    if (result.status != Status::Ok)
        result.startTagEnd = 0;
    return result;
}

SafeXmlReader::Result SafeXmlReader::parse(const char* data, std::size_t size) {
    Result result = check(data, size);
    if (result.status != Status::Ok)
        return result;
    // The length goes to JUCE as an int, and the cast below would not hold a larger size.
    if (size > static_cast<std::size_t>(INT_MAX)) {
        result.status = Status::TooLarge;
        return result;
    }
    const std::size_t skip =
        byteOrderMarkLength(reinterpret_cast<const unsigned char*>(data), size);
    // The byte order mark is left out of the parser's text, while startTagEnd goes on counting
    // from data.
    result.document =
        juce::parseXML(juce::String::fromUTF8(data + skip, static_cast<int>(size - skip)));
    // The parser has the last word, so that an Ok result always carries a document.
    if (result.document == nullptr) {
        result.status = Status::Malformed;
        result.startTagEnd = 0;
    }
    return result;
}

SafeXmlReader::Result SafeXmlReader::readFile(const juce::File& file, juce::int64 maximumSize) {
    std::vector<char> bytes;
    Result result;
    result.status = readRegularFile(file, maximumSize, bytes);
    if (result.status != Status::Ok)
        return result;
    // An empty file arrives here with size 0 and comes back as Malformed.
    return parse(bytes.data(), bytes.size());
}

SafeXmlReader::Result SafeXmlReader::checkFile(const juce::File& file, juce::int64 maximumSize) {
    std::vector<char> bytes;
    Result result;
    result.status = readRegularFile(file, maximumSize, bytes);
    if (result.status != Status::Ok)
        return result;
    // Takes the same route as readFile but builds no element tree.
    return check(bytes.data(), bytes.size());
}
