/*
 * Clears away the leftovers of interrupted saves in two stages, by name and then by content. The
 * two remove methods list a folder with a loose wildcard, narrow the names down and collect
 * candidates. Both then end in removeEach, which deletes a candidate only if its first bytes fit
 * the head that documentHead builds and no running save holds it. Callers have to pass the head of
 * the same element and text format the file was saved with, or real leftovers stay.
 */
#include "app/UnfinishedSaves.h"

#include "app/AtomicFileWriter.h"
#include "app/FileStart.h"

#include <algorithm>
#include <vector>

namespace {

bool isLowerHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// An empty text is refused, so a name that ends in "_" with no number after it does not pass.
bool allDigits(const std::string& text) {
    for (const char c : text)
        if (!isDigit(c))
            return false;
    return !text.empty();
}

// The framework's random part (up to 8 hexadecimal digits) and what it
// appends when the name was taken, as one text: "3fa9c01e", "3fa9c01e_2",
// "3fa9c0de2".
bool isRandomPart(const std::string& text) {
    constexpr std::size_t kMaximumDigits = 8;
    std::size_t hex = 0;
    // The run takes in decimal digits too, so a number appended after a letter is still part of it
    // here and is told apart further down.
    while (hex < text.size() && isLowerHexDigit(text[hex]))
        ++hex;
    // No leading zeros, but for the number 0 itself.
    if (hex == 0 || (text[0] == '0' && hex > 1))
        return false;
    const std::string run = text.substr(0, hex);
    const std::string rest = text.substr(hex);
    if (!rest.empty())
        // After a digit, "_" and the number.
        return run.size() <= kMaximumDigits && isDigit(run.back()) && rest[0] == '_' &&
               allDigits(rest.substr(1));
    if (run.size() <= kMaximumDigits)
        return true;
    // After a letter, the number itself, which joins the run of digits.
    const std::size_t lastLetter = run.find_last_of("abcdef");
    // "3fa9c0de2" has nine characters, but its last letter is at index 7, so the random part can
    // end there with 2 as the appended number. "123456789" has no letter to end at and is refused.
    return lastLetter != std::string::npos && lastLetter < kMaximumDigits;
}

int removeEach(const std::vector<juce::File>& candidates, const std::string& head) {
    int removed = 0;
    for (const juce::File& file : candidates)
        if (UnfinishedSaves::beginsLike(file, head) &&
            AtomicFileWriter::removeUnlessBeingWritten(file))
            ++removed;
    return removed;
}

// The folder's entries, symbolic links included and not followed.
juce::Array<juce::File> entriesOf(const juce::File& folder, const juce::String& pattern) {
    return folder.findChildFiles(juce::File::findFiles, false, pattern,
                                 juce::File::FollowSymlinks::no);
}

} // namespace

std::string UnfinishedSaves::documentHead(const juce::String& elementName,
                                          const juce::XmlElement::TextFormat& format) {
    juce::MemoryOutputStream bytes;
    // An element with no attributes or children is enough, since the text is cut right after the
    // name. Taking the bytes from the writer itself keeps the head in step with what a save in
    // this format writes.
    juce::XmlElement(elementName).writeTo(bytes, format);
    const std::string text = bytes.toString().toStdString();
    const std::string open = "<" + elementName.toStdString();
    const std::size_t at = text.find(open);
    return at == std::string::npos ? text : text.substr(0, at + open.size());
}

bool UnfinishedSaves::isFrameworkTemporaryName(const juce::String& name, const juce::File& target) {
    const juce::String prefix = target.getFileNameWithoutExtension() + "_temp";
    const juce::String extension = target.getFileExtension();
    // The length test demands at least one character between prefix and extension. For the target
    // "a.xml", "a_temp3f.xml" has 12 characters against 6 + 4, and the part from 6 to 8, "3f", is
    // checked.
    if (!name.startsWith(prefix) || !name.endsWith(extension) ||
        name.length() <= prefix.length() + extension.length())
        return false;
    return isRandomPart(
        name.substring(prefix.length(), name.length() - extension.length()).toStdString());
}

bool UnfinishedSaves::beginsLike(const juce::File& file, const std::string& head) {
    const FileStart::Result start =
        FileStart::read(file, head.size(), FileStart::Links::DoNotFollow);
    // A link is the program's leftover by its name alone: it holds nothing.
    if (start.kind == FileStart::Kind::Link)
        return true;
    // Compares only as many bytes as were read. An empty file compares nothing and matches, and a
    // file cut after 5 bytes must equal the first 5 of the head.
    return start.kind == FileStart::Kind::Read &&
           head.compare(0, start.bytes.size(), start.bytes) == 0;
}

bool UnfinishedSaves::endsWhole(const juce::File& file, const std::string& head) {
    // The last "<" is the one before the element name, as an XML declaration comes earlier in the
    // head.
    const std::size_t open = head.rfind('<');
    if (open == std::string::npos || file.isSymbolicLink())
        return false;
    const juce::String closing = "</" + juce::String(head.substr(open + 1)) + ">";
    juce::FileInputStream in(file);
    if (!in.openedOk())
        return false;
    constexpr juce::int64 kTail = 256;
    // Only the end matters, so a file of 1000 bytes is read from 744 on. A file shorter than the
    // tail is read from 0, not from a negative position.
    in.setPosition(std::max<juce::int64>(0, in.getTotalLength() - kTail));
    return in.readEntireStreamAsString().trimEnd().endsWith(closing);
}

int UnfinishedSaves::removeBeside(const juce::File& target, const std::string& head,
                                  WholeDocuments whole) {
    if (target == juce::File() || target.getFileName().isEmpty())
        return 0;
    // The writer's own temporary file is a candidate even with WholeDocuments::Keep; only
    // framework names go through endsWhole.
    std::vector<juce::File> candidates{AtomicFileWriter::temporaryFileFor(target)};
    const juce::String pattern =
        target.getFileNameWithoutExtension() + "_temp*" + target.getFileExtension();
    // The wildcard lets anything stand after "_temp", so each name is checked again for a proper
    // random part.
    for (const juce::File& file : entriesOf(target.getParentDirectory(), pattern))
        if (isFrameworkTemporaryName(file.getFileName(), target) &&
            !(whole == WholeDocuments::Keep && endsWhole(file, head)))
            candidates.push_back(file);
    return removeEach(candidates, head);
}

int UnfinishedSaves::removeTemporariesIn(const juce::File& folder, const juce::String& extension,
                                         const std::string& head) {
    const juce::String prefix = AtomicFileWriter::kTemporaryPrefix;
    const juce::String suffix = extension + AtomicFileWriter::kTemporarySuffix;
    std::vector<juce::File> candidates;
    for (const juce::File& file : entriesOf(folder, prefix + "*" + suffix)) {
        const juce::String name = file.getFileName();
        // Requires at least one character of a target's name between prefix and suffix.
        if (name.length() > prefix.length() + suffix.length())
            candidates.push_back(file);
    }
    return removeEach(candidates, head);
}
