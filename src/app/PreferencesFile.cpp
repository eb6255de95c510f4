#include "app/PreferencesFile.h"

#include "app/AtomicFileWriter.h"
#include "app/SafeXmlReader.h"
#include "app/UnfinishedSaves.h"

#include <utility>

namespace {

// The framework's names for the file's elements and attributes.
const char* const kDocumentElement = "PROPERTIES";
const char* const kValueElement = "VALUE";
const char* const kNameAttribute = "name";
const char* const kValueAttribute = "val";

// Why the framework would not read the file, or "" when it would.
std::string unreadableBecause(const juce::File& file) {
    const SafeXmlReader::Result xml =
        SafeXmlReader::readFile(file, PreferencesFile::kMaximumFileSize);
    if (xml.status != SafeXmlReader::Status::Ok)
        return SafeXmlReader::describe(xml.status);
    // The framework compares this name without regard to letter case.
    if (!xml.document->hasTagName(kDocumentElement))
        return "not a preferences file";
    if (xml.document->getNumChildElements() > PreferencesFile::kMaximumKeys)
        return "more than " + std::to_string(PreferencesFile::kMaximumKeys) + " entries";
    if (xml.startTagEnd > PreferencesFile::kDocumentElementWindow)
        return "its document element starts too far into the file";
    return {};
}

// A name beside the file that is not taken yet, after the current time:
// "Sonatiles.properties.broken-20240131-235959", then "...-2" and so on.
juce::File setAsideName(const juce::File& file) {
    const juce::String base = file.getFileName() + PreferencesFile::kSetAsideSuffix +
                              juce::Time::getCurrentTime().formatted("%Y%m%d-%H%M%S");
    juce::File candidate = file.getSiblingFile(base);
    for (int n = 2; candidate.exists(); ++n)
        candidate = file.getSiblingFile(base + "-" + juce::String(n));
    return candidate;
}

} // namespace

struct PreferencesFile::Prepared {
    juce::File file;
    Options options;
    std::string problem;
    juce::File setAside;
};

PreferencesFile::Prepared PreferencesFile::prepare(const Options& options) {
    const juce::File file = options.getDefaultFile();
    Prepared prepared{file, options, {}, {}};
    // Never the framework's timer: see propertyChanged.
    prepared.options.millisecondsBeforeSaving = -1;
    // What a save cut short in an earlier run left in the folder.
    if (file != juce::File())
        UnfinishedSaves::removeBeside(file, UnfinishedSaves::documentHead(kDocumentElement, {}));
    // A folder in the file's place is not the user's data; saves fail on it
    // and are reported then.
    if (!file.exists() || file.isDirectory())
        return prepared;
    const std::string reason = unreadableBecause(file);
    if (reason.empty())
        return prepared;

    const std::string path = file.getFullPathName().toStdString();
    const juce::File target = setAsideName(file);
    if (file.moveFileTo(target)) {
        prepared.setAside = target;
        prepared.problem = "The preferences file " + path + " could not be read (" + reason +
                           "); it was moved to " + target.getFullPathName().toStdString() +
                           " and the preferences were reset to defaults";
    } else {
        // The framework must neither read the file nor write over it: it
        // gets no file at all, which loads as empty and never saves.
        prepared.file = juce::File();
        prepared.options.doNotSave = true;
        prepared.problem = "The preferences file " + path + " could not be read (" + reason +
                           ") and could not be moved aside; the preferences were reset to "
                           "defaults for this run and will not be saved, so the file stays as "
                           "it is";
    }
    return prepared;
}

PreferencesFile::PreferencesFile(const Options& options, int saveDelayMs)
    : PreferencesFile(prepare(options), saveDelayMs) {}

PreferencesFile::PreferencesFile(Prepared prepared, int saveDelayMs)
    : juce::PropertiesFile(prepared.file, prepared.options),
      loadProblem_(std::move(prepared.problem)), setAsideFile_(std::move(prepared.setAside)),
      saves_(!prepared.options.doNotSave) {
    if (saves_)
        saver_ = std::make_unique<PreferencesFileSaver>(saveDelayMs,
                                                        [this] { saveIfNeededAndReport(); });
}

PreferencesFile::~PreferencesFile() {
    // Pending changes are written here, unreported, so that the framework's
    // destructor finds nothing left to write.
    saver_.reset();
    saveFailureCallback_ = nullptr;
    writeIfNeeded();
}

bool PreferencesFile::writeIfNeeded() {
    const juce::ScopedLock sl(getLock());
    if (!needsToBeSaved())
        return true;
    const juce::File& file = getFile();
    if (!saves_ || file == juce::File() || file.isDirectory() ||
        !file.getParentDirectory().createDirectory())
        return false;
    // The framework's XML form, read back by the framework: a value that is
    // itself an XML document is stored as the child element, any other as the
    // "val" attribute. The framework decides that by parsing every value, which
    // hangs or overflows the stack on some texts (a device name or a host
    // given over OSC can be any text); here only documents that the safe
    // reader accepts count as XML.
    juce::XmlElement document(kDocumentElement);
    const juce::StringPairArray& values = getAllProperties();
    for (int i = 0; i < values.size(); ++i) {
        juce::XmlElement* entry = document.createNewChildElement(kValueElement);
        entry->setAttribute(kNameAttribute, values.getAllKeys()[i]);
        const juce::String& value = values.getAllValues()[i];
        std::unique_ptr<juce::XmlElement> asXml;
        if (value.trimStart().startsWithChar('<')) {
            const juce::String::CharPointerType text = value.getCharPointer();
            asXml = SafeXmlReader::parse(text.getAddress(), text.sizeInBytes() - 1).document;
        }
        if (asXml != nullptr)
            entry->addChildElement(asXml.release());
        else
            entry->setAttribute(kValueAttribute, value);
    }
    if (!AtomicFileWriter::write(file, document, {}))
        return false;
    setNeedsToBeSaved(false);
    return true;
}

void PreferencesFile::setSaveFailureCallback(FailureCallback callback) {
    saveFailureCallback_ = std::move(callback);
}

bool PreferencesFile::saveIfNeededAndReport() {
    if (writeIfNeeded()) {
        saveFailing_ = false;
        return true;
    }
    // A run that does not save said so when it started.
    if (!saves_ || saveFailing_)
        return false;
    saveFailing_ = true;
    if (saveFailureCallback_)
        saveFailureCallback_("The preferences could not be written to " +
                             getFile().getFullPathName().toStdString() +
                             "; the file there was left as it was");
    return false;
}

void PreferencesFile::propertyChanged() {
    // With no delay set, the framework only marks the file as changed and
    // tells its change listeners.
    juce::PropertiesFile::propertyChanged();
    if (saver_ != nullptr)
        saver_->changed();
}
