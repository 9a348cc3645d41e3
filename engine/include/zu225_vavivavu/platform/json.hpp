#pragma once
// The JSON record layer, whole. Every record of the system is read and
// written through it, under one set of rules, from a declaration made once
// per record. Its parts, in platform/json/, for a file that needs only one:
//   value.hpp   the generic value (Value, Object, Key)
//   error.hpp   what a read fails with (Error, Expected)
//   reader.hpp  the reader of text and of values, and parse
//   writer.hpp  the writer of text and of values
//   record.hpp  the declarations a record is made with (Record, Enum, Tagged,
//               the fields, Compiled) and how to declare one
//   codecs.hpp  the codecs and the entry points (to_text, from_text, ...)

#include "zu225_vavivavu/platform/json/codecs.hpp"
#include "zu225_vavivavu/platform/json/error.hpp"
#include "zu225_vavivavu/platform/json/reader.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/json/writer.hpp"
