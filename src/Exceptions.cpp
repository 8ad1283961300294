/*
 * Defines each exception class declared in Exceptions.h: the constructor stores its message and
 * logs it at error level, and what() returns that stored text.
 */
#include "Exceptions.h"

#include "Logger.h"

#include <utility>

// Only the message constructor logs; the defaulted copy constructor does not.
#define KORVAN_DEFINE_EXCEPTION(Name)                                               \
    Name::Name(std::string text) : message(std::move(text)) { Log.error(message); } \
    const char* Name::what() const noexcept { return message.c_str(); }

KORVAN_DEFINE_EXCEPTION(IllegalArgumentException)
KORVAN_DEFINE_EXCEPTION(UnsupportedException)
KORVAN_DEFINE_EXCEPTION(FileException)
KORVAN_DEFINE_EXCEPTION(H5FileException)
KORVAN_DEFINE_EXCEPTION(H5GroupException)
KORVAN_DEFINE_EXCEPTION(H5DatasetException)
KORVAN_DEFINE_EXCEPTION(H5AttributeException)
KORVAN_DEFINE_EXCEPTION(IOException)

#undef KORVAN_DEFINE_EXCEPTION
