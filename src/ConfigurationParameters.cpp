#include "ConfigurationParameters.h"

#include "Exceptions.h"
#include "FileUtilities.h"
#include "Logger.h"
#include "StringUtilities.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <cstddef>
#include <fstream>
#include <ios>
#include <map>
#include <utility>
#include <vector>

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The refusal of a file where nothing is.
IllegalArgumentException missingFile(const std::string& filename) {
    return IllegalArgumentException("ConfigurationParameters: File (" + filename +
                                    ") passed as an argument to ConfigurationParameters does "
                                    "not exist.");
}

IllegalArgumentException unreadableFile(const std::string& filename, const std::string& problem) {
    return IllegalArgumentException("ConfigurationParameters: File (" + filename +
                                    ") passed as an argument to ConfigurationParameters cannot "
                                    "be read: " +
                                    problem + ".");
}

// yaml-cpp's marks count lines and columns from 0.
std::string lineOf(const YAML::Mark& mark) { return std::to_string(mark.line + 1LL); }

// "on line 2 and on line 5", or "on line 1 (columns 2 and 10)" for a flow mapping of one line.
std::string placesOf(const YAML::Mark& first, const YAML::Mark& second) {
    if (first.line != second.line) {
        return "on line " + lineOf(first) + " and on line " + lineOf(second);
    }
    return "on line " + lineOf(first) + " (columns " + std::to_string(first.column + 1LL) +
           " and " + std::to_string(second.column + 1LL) + ")";
}

// Follows the parser's events through the file and refuses what a loaded document would hide:
// a second document, which loading drops, and a key given twice in one mapping, of which the
// look-up sees only the first (so a second, partial section is lost as a whole). Keys are
// compared by their text, as the look-up compares them.
class SingleDocumentWithUniqueKeys : public YAML::EventHandler {
public:
    explicit SingleDocumentWithUniqueKeys(const std::string& filename) : filename(filename) {}

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (++documents > 1) {
            throw IllegalArgumentException(
                "ConfigurationParameters: The configuration file (" + filename +
                ") holds more than one YAML document: the second begins on line " + lineOf(mark) +
                ".");
        }
    }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
        const std::string empty;
        beginNode(mark, &empty);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        const auto text = anchoredTexts.find(anchor);
        beginNode(mark, text == anchoredTexts.end() ? nullptr : &text->second);
    }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  const std::string& value) override {
        if (anchor != YAML::NullAnchor) {
            anchoredTexts[anchor] = value;
        }
        beginNode(mark, &value);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        push(mark, false);
    }
    void OnSequenceEnd() override { frames.pop_back(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        push(mark, true);
    }
    void OnMapEnd() override { frames.pop_back(); }

private:
    // An open mapping or sequence: its key path, and for a mapping the line of every key so far.
    struct Frame {
        bool mapping;
        std::string path;
        bool nextIsKey = true;
        std::size_t elements = 0;
        std::string lastKey;
        std::map<std::string, YAML::Mark> keys;
    };

    // A node begins; `text` is its text as a key, null for a mapping or a sequence.
    void beginNode(const YAML::Mark& mark, const std::string* text) {
        if (frames.empty() || !frames.back().mapping) {
            if (!frames.empty()) {
                ++frames.back().elements;
            }
            return;
        }
        Frame& frame = frames.back();
        if (!frame.nextIsKey) {
            frame.nextIsKey = true;
            return;
        }
        frame.nextIsKey = false;
        // A mapping or sequence as a key cannot be named by a key path.
        frame.lastKey = text ? *text : "?";
        if (!text) {
            return;
        }
        const std::string key = frame.path.empty() ? *text : frame.path + "/" + *text;
        const auto [first, inserted] = frame.keys.emplace(*text, mark);
        if (!inserted) {
            throw IllegalArgumentException("ConfigurationParameters: The key " + quoted(key) +
                                           " is given twice in the configuration file (" +
                                           filename + "), " + placesOf(first->second, mark) + ".");
        }
    }

    // A mapping or sequence begins: it is a node of the one around it, and holds its own.
    void push(const YAML::Mark& mark, bool mapping) {
        std::string path;
        if (!frames.empty()) {
            const Frame& parent = frames.back();
            const bool isValue = parent.mapping && !parent.nextIsKey;
            path = parent.path;
            if (!parent.mapping) {
                path += "[" + std::to_string(parent.elements) + "]";
            } else if (isValue) {
                path += (path.empty() ? "" : "/") + parent.lastKey;
            }
        }
        beginNode(mark, nullptr);
        Frame frame;
        frame.mapping = mapping;
        frame.path = path;
        frames.push_back(std::move(frame));
    }

    const std::string& filename;
    int documents = 0;
    std::vector<Frame> frames;
    std::map<YAML::anchor_t, std::string> anchoredTexts;
};

void requireOneDocumentWithUniqueKeys(const std::string& filename) {
    std::ifstream input(filename);
    YAML::Parser parser(input);
    SingleDocumentWithUniqueKeys handler(filename);
    while (parser.HandleNextDocument(handler)) {
    }
}

}  // namespace

// An empty mapping rather than a default node: a default node has no storage yet, so copies made
// before the first setParameter() would not share the document.
ConfigurationParameters::ConfigurationParameters() : root(YAML::NodeType::Map) {}

ConfigurationParameters::ConfigurationParameters(const std::string& filename) {
    // Only a regular file is read: a directory fails on the first read, inside yaml-cpp's reader,
    // which then leaks its buffer; a FIFO blocks the open, a device never ends.
    const FileUtilities::FileAccess access = FileUtilities::regularFileAccess(filename);
    if (access.missing) {
        throw missingFile(filename);
    }
    if (!access.readable()) {
        throw unreadableFile(filename, access.problem);
    }
    this->filename = filename;
    try {
        requireOneDocumentWithUniqueKeys(filename);
        root = YAML::LoadFile(filename);
    } catch (const std::ios_base::failure&) {
        throw unreadableFile(filename, "reading it failed before its end");
    }
}

YAML::Node ConfigurationParameters::getNode(const std::string& key) {
    const std::vector<std::string> parts = StringUtilities::split(key, '/');
    // The empty key names nothing, also in a document that has an empty name at its top level.
    if (parts.empty()) {
        throw IllegalArgumentException(
            "ConfigurationParameters: The field \"\" is not available in the configuration file (" +
            filename + ").");
    }

    // The walk goes through const views: yaml-cpp's modifiable look-up would turn an empty value
    // or a sequence that is indexed by a missing name into a mapping.
    YAML::Node node = root;
    std::string pathFound;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const YAML::Node& parent = node;
        const YAML::Node child = parent[parts[i]];
        if (!child.IsDefined()) {
            if (i == 0) {
                throw IllegalArgumentException(
                    "ConfigurationParameters: The field " + quoted(parts[i]) +
                    " is not available in the configuration file (" + filename + ").");
            }
            throw IllegalArgumentException("ConfigurationParameters: The sub-field " +
                                           quoted(parts[i]) + " of field " + quoted(pathFound) +
                                           " is not available in the configuration file (" +
                                           filename + ").");
        }
        pathFound += (i == 0 ? "" : "/") + parts[i];
        node.reset(child);
    }
    return node;
}

bool ConfigurationParameters::getBoolean(const std::string& key) { return getNode(key).as<bool>(); }

int ConfigurationParameters::getInteger(const std::string& key) { return getNode(key).as<int>(); }

long ConfigurationParameters::getLong(const std::string& key) { return getNode(key).as<long>(); }

double ConfigurationParameters::getDouble(const std::string& key) {
    return getNode(key).as<double>();
}

std::string ConfigurationParameters::getString(const std::string& key) {
    // yaml-cpp would give an empty value as the text "null"; only scalars have a text.
    const YAML::Node node = getNode(key);
    if (!node.IsScalar()) {
        throw YAML::TypedBadConversion<std::string>(node.Mark());
    }
    return node.as<std::string>();
}

std::vector<double> ConfigurationParameters::getDoubleVector(const std::string& key) {
    const YAML::Node node = getNode(key);
    if (node.IsMap()) {
        throw IllegalArgumentException("ConfigurationParameters: The field " + quoted(key) +
                                       " in the configuration file (" + filename +
                                       ") is a mapping, not a sequence of numbers.");
    }

    // A scalar or an empty value has no elements, and so gives an empty vector.
    std::vector<double> values(node.size(), 0.0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = node[i].as<double>();
    }
    return values;
}

std::string ConfigurationParameters::getAbsoluteFilename(const std::string& key) {
    const std::string name = StringUtilities::replaceEnvironmentVariable(getString(key));
    if (!FileUtilities::isRelative(name)) {
        return name;
    }
    const std::string projectLocation =
        StringUtilities::replaceEnvironmentVariable(getString("General/ProjectLocation"));
    return projectLocation + "/" + name;
}

void ConfigurationParameters::setParameter(const std::string& key, const std::string& value) {
    const std::vector<std::string> parts = StringUtilities::split(key, '/');
    if (parts.empty()) {
        throw IllegalArgumentException(
            "ConfigurationParameters: setParameter() needs a non-empty key.");
    }

    // A defined scalar or sequence on the way, the document's root included, cannot take a key:
    // yaml-cpp would throw from a scalar and silently turn a sequence into a mapping. Checked
    // through const views before anything is created, so a refused key leaves the document as it
    // was.
    if (root.IsScalar() || root.IsSequence()) {
        throw IllegalArgumentException(
            "ConfigurationParameters: setParameter() cannot store " + quoted(key) +
            ": the document's root holds a " + (root.IsScalar() ? "scalar" : "sequence") +
            ", not a mapping, in the configuration file (" + filename + ").");
    }
    YAML::Node node = root;
    std::string path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const YAML::Node& constNode = node;
        const YAML::Node child = constNode[parts[i]];
        if (!child.IsDefined()) {
            break;
        }
        path += (i == 0 ? "" : "/") + parts[i];
        if (child.IsScalar() || child.IsSequence()) {
            throw IllegalArgumentException(
                "ConfigurationParameters: setParameter() cannot store " + quoted(key) +
                ": the field " + quoted(path) + " holds a " +
                (child.IsScalar() ? "scalar" : "sequence") +
                ", not a mapping, in the configuration file (" + filename + ").");
        }
        node.reset(child);
    }

    // Walk to the parent of the last part, creating the mappings that are missing. Node handles
    // are rebound with reset(): assigning one handle to another would copy the content.
    YAML::Node parent = root;
    std::string parentPath;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        YAML::Node child = parent[parts[i]];
        parent.reset(child);
        parentPath += (i == 0 ? "" : "/") + parts[i];
    }

    YAML::Node target = parent[parts.back()];
    if (target.IsDefined()) {
        if (parts.size() == 1) {
            Log.warning("ConfigurationParameters: setParameter() overwrites node \"" + key);
        } else {
            Log.warning("ConfigurationParameters: setParameter() overwrites subnode " +
                        quoted(parts.back()) + " of node \"" + parentPath);
        }
    }
    target = value;
}
