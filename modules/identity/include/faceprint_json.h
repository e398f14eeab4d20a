// The faceprint JSON text: how a faceprint leaves and enters the library as
// text (the Python module reads and writes it; callers may hand in anything).
//
// Grammar (compact: no whitespace anywhere; members in ascending key order):
//   faceprint    = '{' '"feature_vector":' vector ',"model_name":' string
//                  ',"model_options":' options ',"sdk_version":' string '}'
//   options      = '"none"' | '"matchSpeedOpt"'
//   vector       = plain-vector  when model_options is "none"
//                | packed-vector when model_options is "matchSpeedOpt"
//   plain-vector = '[' [ number *( ',' number ) ] ']'
//       one number per float element, widened to double and written in the
//       shortest form that reads back as the same double (1.0, 1.5e-05,
//       0.10000000149011612); a non-finite element is written as null.
//   packed-vector = '[' [ byte *( ',' byte ) ] ']'
//       the vector's memory byte by byte (4 per element, little-endian: the
//       packed 16-bit form of the recognizer), each an integer 0..255, so n
//       elements give 4n integers.
//   Strings use the JSON escapes for '"', '\' and controls below U+0020 and
//   carry every other UTF-8 character unchanged.
#pragma once

#include <string>

#include "zm_types.h"

namespace Zomerlin {

// The JSON text of `faceprint`, as in the grammar. Throws the JSON library's
// type error when a text member is not valid UTF-8; nothing else.
std::string faceprintToJson(const Faceprint& faceprint);

// Fills `faceprint` from `json`. Malformed JSON throws the library's parse
// error with `faceprint` unchanged. FAILED, with `faceprint` unchanged, when
// the text is not an object or lacks one of the four members (other members
// are ignored). A "feature_vector" that is not an array of numbers (null, a
// text, a boolean or null element) throws the library's type error with
// `faceprint` unchanged. FAILED, `faceprint` unchanged, when its numbers do
// not fit the form that "model_options" names: packed elements must be
// integers 0..255 and their count a multiple of 4; plain elements finite
// numbers within the float range. Otherwise the members are taken in the order model_name,
// sdk_version, model_options, feature_vector: a member of the wrong kind
// throws the library's type error and "model_options" other than the two
// texts throws std::runtime_error "Unexpected model option: " + text, each
// leaving the members taken before it assigned. NO_ERROR on success.
ErrorCode jsonToFaceprint(const std::string& json, Faceprint& faceprint);

}  // namespace Zomerlin
