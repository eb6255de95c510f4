/*
 * Runs short XML texts and small files through SafeXmlReader and checks the status, the parsed
 * document and the reported offset. A table of XmlCase entries feeds one parameterised test, which
 * calls check and then parse on the same bytes and expects both to agree. Two further tests work
 * on files in temporary folders: one writes a tree with JUCE and reads it back, the other tries
 * size limits and paths that are not regular files. The tests share only constants and helpers, so
 * they can run in any order.
 */
#include "app/SafeXmlReader.h"
#include "app/ControllerTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>

namespace {

using Status = SafeXmlReader::Status;

// Puts inner inside depth elements that are all named a: nested(2, "x") gives "<a><a>x</a></a>". A
// depth of 0 gives inner alone. The text is built in loops, so the helper itself uses no stack per
// level, even at 100,000 levels.
std::string nested(int depth, const std::string& inner = "") {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    text += inner;
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

// One row of the table. The single status is the expected answer of both check and parse. The name
// becomes part of the GoogleTest test name, so it must be unique and made of letters and digits.
struct XmlCase {
    const char* name;
    std::string text;
    Status status;
};

// GoogleTest uses this to print a parameter. Showing only the name keeps control bytes and the
// very long nested texts out of the test output.
std::ostream& operator<<(std::ostream& out, const XmlCase& c) {
    return out << c.name;
}

class SafeXmlReaderCaseTest : public ::testing::TestWithParam<XmlCase> {};

// Every text the check lets through must also parse (and come back from the
// framework's parser at all: the cases that hung or crashed it are here too).
TEST_P(SafeXmlReaderCaseTest, ChecksThenParses) {
    const XmlCase& c = GetParam();
    // The length is passed along with the pointer, so bytes after an embedded NUL are still
    // examined.
    const SafeXmlReader::Result checked = SafeXmlReader::check(c.text.data(), c.text.size());
    EXPECT_EQ(checked.status, c.status) << SafeXmlReader::describe(checked.status);
    const SafeXmlReader::Result parsed = SafeXmlReader::parse(c.text.data(), c.text.size());
    EXPECT_EQ(parsed.status, c.status);
    // A document must come back exactly when the status is Ok; a rejected text must not leave a
    // partial tree behind.
    EXPECT_EQ(parsed.document != nullptr, c.status == Status::Ok);
}

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The texts with NUL bytes give std::string an explicit length, because a plain literal would end
// at the first NUL: "<a>\0</a>" is 3 + 1 + 4 = 8 bytes, but would shrink to "<a>". Keep those
// lengths in step with the literals. The two cases around kMaximumDepth pin the limit as
// inclusive. The lambda at the end turns each row's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeXmlReaderCaseTest,
    ::testing::Values(
        XmlCase{"Plain", kDeclaration + "<p a=\"1\" b='2'><v/>text</p>\n", Status::Ok},
        XmlCase{"ByteOrderMark", "\xEF\xBB\xBF<p/>", Status::Ok},
        XmlCase{"CommentsAndPrologInstructions",
                "<?xml version=\"1.0\"?><?other x?><!-- c -->"
                "<p><!-- inside --></p><!-- after -->\n",
                Status::Ok},
        XmlCase{"CData", "<p><![CDATA[<?x?>b & <not a tag>]]></p>", Status::Ok},
        XmlCase{"References",
                "<p v=\"&amp;&lt;&gt;&quot;&apos;&#1;&#233;&#x1F600;&AMP;\">"
                "&#10;&#x10FFFF;</p>",
                Status::Ok},
        XmlCase{"NonAsciiText", "<p v=\"\xE2\x82\xAC\">\xF0\x9F\x98\x80</p>", Status::Ok},
        XmlCase{"DeepestAllowed", nested(SafeXmlReader::kMaximumDepth), Status::Ok},
        XmlCase{"OneLevelTooDeep", nested(SafeXmlReader::kMaximumDepth + 1), Status::TooDeep},
        // 100,000 levels overflowed the stack of the framework's parser.
        XmlCase{"HundredThousandLevels",
                "<SonatilesPreset>" + nested(100000) + "</SonatilesPreset>", Status::TooDeep},
        // The framework's parser loops for ever on these.
        XmlCase{"InstructionThenText", "<a><?x?>b</a>", Status::ProcessingInstruction},
        XmlCase{"InstructionThenTextCutShort", "<a><?x?>b", Status::ProcessingInstruction},
        XmlCase{"InstructionThenSpaceAndReference", "<a> <?x?> &amp;</a>",
                Status::ProcessingInstruction},
        XmlCase{"InstructionDeepInside", "<a><b>t<?x?>u</b></a>", Status::ProcessingInstruction},
        XmlCase{"InstructionAfterDocument", "<a/><?x?>", Status::ProcessingInstruction},
        XmlCase{"DocumentType", "<!DOCTYPE a [<!ENTITY e \"<a>\">]><a>&e;</a>",
                Status::DocumentType},
        // The framework reads past the end of the text on these.
        XmlCase{"HexReferenceCutShort", "<a>&#x", Status::Malformed},
        XmlCase{"HexReferenceAtEndOfValue", "<a v=\"&#x\"/>", Status::Malformed},
        XmlCase{"LeadByteAtEnd", "<a v=\"\xF0", Status::NotUtf8},
        XmlCase{"LeadByteWithoutContinuation", "<a>\xE2\x82</a>", Status::NotUtf8},
        XmlCase{"NulByte", std::string("<a>\0</a>", 8), Status::NotUtf8},
        XmlCase{"Latin1", "<a>caf\xE9</a>", Status::NotUtf8},
        XmlCase{"Utf16", std::string("\xFF\xFE<\0a\0/\0>\0", 10), Status::NotUtf8},
        XmlCase{"ReferenceToNul", "<a>&#0;</a>", Status::Malformed},
        XmlCase{"ReferenceBeyondUnicode", "<a>&#x110000;</a>", Status::Malformed},
        XmlCase{"ReferenceWithoutDigits", "<a>&#;</a>", Status::Malformed},
        XmlCase{"ReferenceWithoutSemicolon", "<a>&amp</a>", Status::Malformed},
        XmlCase{"UnknownEntity", "<a>&nbsp;</a>", Status::Malformed},
        // Damaged documents.
        XmlCase{"Empty", "", Status::Malformed}, XmlCase{"OnlySpace", " \n\t", Status::Malformed},
        XmlCase{"OnlyDeclaration", kDeclaration, Status::Malformed},
        XmlCase{"TextBeforeDocument", "x<a/>", Status::Malformed},
        XmlCase{"TextAfterDocument", "<a/>x", Status::Malformed},
        XmlCase{"TwoDocumentElements", "<a/><b/>", Status::Malformed},
        // The framework's parser takes this one for a whole document.
        XmlCase{"CutInClosingTag", "<a><b/></a", Status::Malformed},
        XmlCase{"CutInsideElement", "<a><b v=\"1\"/><b v=", Status::Malformed},
        XmlCase{"CutInsideValue", "<a v=\"1", Status::Malformed},
        XmlCase{"MismatchedClosingTag", "<a><b></a></b>", Status::Malformed},
        XmlCase{"ClosingTagWithoutElement", "</a>", Status::Malformed},
        XmlCase{"UnquotedValue", "<a v=1/>", Status::Malformed},
        XmlCase{"MissingName", "< a/>", Status::Malformed},
        XmlCase{"C1ControlInName", "<a\xC2\x85/>", Status::Malformed},
        XmlCase{"UnterminatedComment", "<a><!-- </a>", Status::Malformed},
        XmlCase{"UnterminatedInstruction", "<?xml version=\"1.0\"<a/>", Status::Malformed},
        XmlCase{"UnterminatedCData", "<a><![CDATA[x</a>", Status::Malformed},
        XmlCase{"CDataOutsideDocument", "<![CDATA[x]]><a/>", Status::Malformed},
        XmlCase{"OtherDeclaration", "<a><!ELEMENT a ANY></a>", Status::Malformed}),
    [](const auto& info) { return std::string(info.param.name); });

// What the framework writes, the reader takes back unchanged: every
// character it escapes, quotes and brackets in values, text and nesting.
TEST(SafeXmlReaderTest, ReadsBackWhatTheFrameworkWrites) {
    juce::String awkward;
    // Starts at 1 because a zero character would end the string. It covers U+0001 to U+02FF, 767
    // characters, including the control characters.
    for (juce::juce_wchar c = 1; c < 0x300; ++c)
        awkward += juce::String::charToString(c);
    // Adds a character that takes four bytes in UTF-8, then the quotes and markup characters once
    // more, side by side.
    awkward += juce::String::fromUTF8("\xF0\x9F\x98\x80 \"'<>&;");

    juce::XmlElement root("PROPERTIES");
    juce::XmlElement* value = root.createNewChildElement("VALUE");
    value->setAttribute("name", awkward);
    value->setAttribute("val", awkward);
    // Text keeps its line ends as they are, and a lone CR is read as LF.
    const juce::String text = awkward.removeCharacters("\r");
    root.createNewChildElement("VALUE")->createNewChildElement("inner")->addTextElement(text);
    // The root is level 1 and this element level 2; the loop adds 18 more, down to level 20. That
    // depth has to stay within kMaximumDepth, or the read would end in TooDeep.
    juce::XmlElement* deep = root.createNewChildElement("deep");
    for (int i = 2; i < 20; ++i)
        deep = deep->createNewChildElement("deep");

    TempFolder temp;
    const juce::File file = temp.child("written.xml");
    ASSERT_TRUE(root.writeTo(file));
    // The limit of 1,048,576 bytes is far above what this tree needs, so size plays no part here.
    const SafeXmlReader::Result read = SafeXmlReader::readFile(file, 1 << 20);
    ASSERT_EQ(read.status, Status::Ok) << file.loadFileAsString();
    // Must stop the test here, since the lines below dereference the document.
    ASSERT_NE(read.document, nullptr);
    // With false, the order of the attributes has to match too.
    EXPECT_TRUE(read.document->isEquivalentTo(&root, false));
    EXPECT_EQ(read.document->getChildElement(0)->getStringAttribute("val"), awkward);
    EXPECT_EQ(read.document->getChildElement(1)->getAllSubText(), text);
}

TEST(SafeXmlReaderTest, ReadsOnlyRegularFilesUpToTheLimit) {
    TempFolder temp;
    const juce::File file = temp.child("doc.xml");
    ASSERT_TRUE(file.replaceWithText("<a>0123456789</a>"));
    // The file holds 3 + 10 + 4 = 17 bytes. A limit of 17 is accepted and 16 gives TooLarge, so
    // the limit is inclusive.
    const auto size = file.getSize();

    EXPECT_EQ(SafeXmlReader::readFile(file, size).status, Status::Ok);
    EXPECT_EQ(SafeXmlReader::checkFile(file, size).status, Status::Ok);
    // checkFile reports a status without handing over a tree, even for a good file.
    EXPECT_EQ(SafeXmlReader::checkFile(file, size).document, nullptr);
    EXPECT_EQ(SafeXmlReader::readFile(file, size - 1).status, Status::TooLarge);
    EXPECT_EQ(SafeXmlReader::readFile(temp.child("missing"), size).status, Status::NotAFile);
    EXPECT_EQ(SafeXmlReader::readFile(temp.path(), size).status, Status::NotAFile);
    EXPECT_EQ(SafeXmlReader::readFile(juce::File(), size).status, Status::NotAFile);
    // A device that never ends, and a pipe nobody writes to, are not read.
    EXPECT_EQ(SafeXmlReader::readFile(juce::File("/dev/zero"), size).status, Status::NotAFile);
    const juce::File fifo = temp.child("fifo");
    // Opening a pipe for reading normally blocks until a writer appears, so a reader that did not
    // recognise it would hang this test. Mode 0600 lets the owner read it, so the refusal comes
    // from the file type and not from permissions.
    ASSERT_EQ(::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_EQ(SafeXmlReader::readFile(fifo, size).status, Status::NotAFile);

    // The start of the document element is where the framework looks for it.
    const std::string text = "<!--" + std::string(100, 'c') + "--><a b=\"c\">x</a>";
    const SafeXmlReader::Result checked = SafeXmlReader::check(text.data(), text.size());
    // The comment takes 4 + 100 + 3 = 107 characters and the start tag 9, so the offset is 116,
    // just past the tag's closing bracket. The filler is the letter c, which makes the first x the
    // element's text.
    EXPECT_EQ(checked.startTagEnd, text.find('x'));
}

} // namespace
