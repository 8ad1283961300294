// One loaded YAML configuration, read through '/'-separated key paths ("CCD/Gain") with typed
// getters and changed with setParameter(). Copies share the same YAML document: a value set
// through one copy is seen by all. The configuration is never written back to its file.
#ifndef CONFIGURATION_PARAMETERS_H
#define CONFIGURATION_PARAMETERS_H

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

class ConfigurationParameters {
public:
    // An empty configuration without a file; values can be added with setParameter().
    ConfigurationParameters();

    // Loads the file. Throws IllegalArgumentException if it does not exist, cannot be read (naming
    // why: a directory, a device, no permission), holds more than one YAML document or gives a
    // key twice in one mapping (naming the key and both lines); yaml-cpp's exceptions for a
    // malformed file reach the caller unchanged.
    explicit ConfigurationParameters(const std::string& filename);

    // The node at the key path. A missing part throws IllegalArgumentException; a part below a
    // scalar makes yaml-cpp throw its own exception. The getters are non-const because they use
    // yaml-cpp's look-up for modifiable nodes (which leaves the document unchanged).
    YAML::Node getNode(const std::string& key);

    // Typed getters: yaml-cpp's conversion of the node, failing where it fails.
    bool getBoolean(const std::string& key);
    int getInteger(const std::string& key);
    long getLong(const std::string& key);
    double getDouble(const std::string& key);
    std::string getString(const std::string& key);

    // The elements of a sequence converted to double; a scalar or empty value gives an empty
    // vector. A mapping is refused with IllegalArgumentException.
    std::vector<double> getDoubleVector(const std::string& key);

    // The file name under the key after ENV['NAME'] substitution; a relative name is prefixed
    // with "General/ProjectLocation" (also substituted) and a '/'.
    std::string getAbsoluteFilename(const std::string& key);

    // Stores the value as a scalar under the key path, creating missing mappings on the way and
    // warning when a defined value is overwritten. A scalar or a sequence on the way, or as the
    // document's root, raises IllegalArgumentException and leaves the document unchanged.
    void setParameter(const std::string& key, const std::string& value);

private:
    std::string filename;
    YAML::Node root;
};

#endif
