#include "ConfigurationParameters.h"

#include "Exceptions.h"
#include "FileUtilities.h"
#include "Logger.h"
#include "StringUtilities.h"

#include <cstddef>
#include <ios>

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A file that cannot be read counts as absent, whatever the reason.
IllegalArgumentException unreadableFile(const std::string& filename) {
    return IllegalArgumentException("ConfigurationParameters: File (" + filename +
                                    ") passed as an argument to ConfigurationParameters does "
                                    "not exist.");
}

}  // namespace

// An empty mapping rather than a default node: a default node has no storage yet, so copies made
// before the first setParameter() would not share the document.
ConfigurationParameters::ConfigurationParameters() : root(YAML::NodeType::Map) {}

ConfigurationParameters::ConfigurationParameters(const std::string& filename) {
    // Only a regular file is read: a directory fails on the first read, inside yaml-cpp's reader,
    // which then leaks its buffer; a FIFO blocks the open, a device never ends. Any other failure
    // to read counts the same.
    if (!FileUtilities::fileExists(filename) || FileUtilities::isNonRegularFile(filename)) {
        throw unreadableFile(filename);
    }
    this->filename = filename;
    try {
        root = YAML::LoadFile(filename);
    } catch (const std::ios_base::failure&) {
        throw unreadableFile(filename);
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
