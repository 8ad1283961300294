#ifndef EXCEPTIONS_H
#define EXCEPTIONS_H

#include <exception>
#include <string>

// The library's exception family. Each class derives directly from std::exception, so a
// handler for one class catches no other. Constructing one from a message logs that message
// at ERROR, also when a caller later handles it; a copy logs nothing.
#define KORVAN_DECLARE_EXCEPTION(Name)              \
    class Name : public std::exception {            \
    public:                                         \
        explicit Name(std::string message);         \
        Name(const Name& other) = default;          \
        ~Name() override = default;                 \
        const char* what() const noexcept override; \
                                                    \
    private:                                        \
        std::string message;                        \
    };

// Invalid arguments: a missing configuration file or key, shapes that do not fit, ...
KORVAN_DECLARE_EXCEPTION(IllegalArgumentException)
// Requests the library does not implement.
KORVAN_DECLARE_EXCEPTION(UnsupportedException)
// A missing or incomplete input file.
KORVAN_DECLARE_EXCEPTION(FileException)
// HDF5 file-level failures.
KORVAN_DECLARE_EXCEPTION(H5FileException)
// A missing HDF5 group, or a dataset already present.
KORVAN_DECLARE_EXCEPTION(H5GroupException)
// A missing HDF5 dataset or one of the wrong rank.
KORVAN_DECLARE_EXCEPTION(H5DatasetException)
// An HDF5 attribute that is missing or already present.
KORVAN_DECLARE_EXCEPTION(H5AttributeException)
// Input/output failures; nothing in the library raises it yet.
KORVAN_DECLARE_EXCEPTION(IOException)

#undef KORVAN_DECLARE_EXCEPTION

#endif
