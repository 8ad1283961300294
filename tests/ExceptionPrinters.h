#pragma once

// Lets googletest print the library's exceptions by their message wherever an assertion shows
// one. Found by argument-dependent lookup: the exception classes live in the global namespace.
#include "Exceptions.h"

#include <ostream>

inline void PrintTo(const FileException& exception, std::ostream* os) { *os << exception.what(); }

inline void PrintTo(const IOException& exception, std::ostream* os) { *os << exception.what(); }

inline void PrintTo(const UnsupportedException& exception, std::ostream* os) {
    *os << exception.what();
}

inline void PrintTo(const IllegalArgumentException& exception, std::ostream* os) {
    *os << exception.what();
}

inline void PrintTo(const H5FileException& exception, std::ostream* os) { *os << exception.what(); }

inline void PrintTo(const H5GroupException& exception, std::ostream* os) {
    *os << exception.what();
}

inline void PrintTo(const H5DatasetException& exception, std::ostream* os) {
    *os << exception.what();
}

inline void PrintTo(const H5AttributeException& exception, std::ostream* os) {
    *os << exception.what();
}
