#pragma once

#include <juce_core/juce_core.h>

#include <string>

// Finds and removes what saves cut short (a crash, a kill) left beside a file
// of the program's, at the next start. Two kinds of names are the program's:
//
// - AtomicFileWriter's temporary file, ".<name>.tmp" (one per target), and
//   for a kind of file with its own extension, such a file of any target:
//   ".<anything><extension>.tmp";
// - the framework's temporary files, which earlier versions wrote through:
//   "<stem>_temp<hex><extension>" for the target "<stem><extension>", where
//   <hex> is a random 32-bit number in lowercase hexadecimal without leading
//   zeros, and a name that was taken got a number appended ("_2" after a
//   digit, "2" after a letter).
//
// A file of such a name is removed only when it is a regular file (or a
// symbolic link, which goes itself, never what it points to) and its content
// begins as the program writes that kind of document (`head`), or is empty or
// a beginning of it: a user's file that happens to have such a name and holds
// anything else stays. A temporary file that a running save is writing stays
// too.
//
// Stateless; any thread.
class UnfinishedSaves {
public:
    // The first bytes the framework's XML writer writes for a document of
    // this element name in this format, up to and including the name: the
    // XML declaration and "<NAME".
    static std::string documentHead(const juce::String& elementName,
                                    const juce::XmlElement::TextFormat& format);

    // What becomes of a framework temporary file that holds a whole
    // document: in a folder of the user's (presets), a whole document under
    // such a name may be the user's own file, and is kept; only one cut
    // short goes. In the program's own folder every leftover goes.
    enum class WholeDocuments { Remove, Keep };

    // Removes the leftovers of saves of this target; the number removed.
    static int removeBeside(const juce::File& target, const std::string& head,
                            WholeDocuments whole = WholeDocuments::Remove);
    // Removes, in this folder, the AtomicFileWriter temporary files of every
    // target with this extension (".snpreset"); the number removed.
    static int removeTemporariesIn(const juce::File& folder, const juce::String& extension,
                                   const std::string& head);

    // Whether the name is one the framework gave to a temporary file for the
    // target.
    static bool isFrameworkTemporaryName(const juce::String& name, const juce::File& target);
    // Whether the file is a regular file whose content is empty, a beginning
    // of `head`, or begins with `head`.
    static bool beginsLike(const juce::File& file, const std::string& head);
    // Whether the file ends (but for white space) with the closing tag of
    // the element that `head` opens.
    static bool endsWhole(const juce::File& file, const std::string& head);
};
