#pragma once
// Where a received file is written and where it lands, for every receiver:
// each transfer writes into a temporary file of its own beside the final
// path, and once the file is whole and checked it takes the final name or,
// when a file of that name is there already, the first free name
// "stem(n).ext" beside it. An earlier file is never replaced, and two
// receivers of the same name at once end with two files (the name is taken
// with one atomic call that fails when the name exists). A name that already
// holds the very same bytes serves as it is: the same file received again
// (a picture named by its content) makes no copy.
#include <cstddef>
#include <string>

// The bytes as valid UTF-8: each sequence that is not UTF-8 (a stray or
// missing continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF) becomes U+FFFD; valid text is returned as it is.
std::string RepairUTF8(const std::string& bytes);

// A valid UTF-8 name cut to at most maxBytes at a character boundary; a
// name with an extension (from its last '.', not a leading one) keeps the
// extension whole and loses the end of its stem, unless the extension leaves
// no room for a stem. A name that fits is returned as it is.
std::string ShortenFileName(const std::string& name, size_t maxBytes);

// The one rule for the name a received file is written under, from the name
// it came with (from a server or a contact): repaired to valid UTF-8,
// shortened to the longest name a folder takes (kMaxSafeFileName bytes), and
// then a safe file name (IsSafeFileName: no separator, no "..", no control
// character). Empty when the name cannot be made safe.
std::string ReceivedFileName(const std::string& name);

// A fresh empty temporary file beside finalPath, named finalPath + "." + six
// random characters + suffix (for a name too long for that, "." + six random
// characters + suffix in the same folder), created exclusively with mode
// 0600. Empty when none can be made.
std::string MakeReceiveTempFile(const std::string& finalPath, const char* suffix);

// The n-th other name of path (n from 1): "stem(n).ext" in the same folder
// ("name(n)" for a name without extension), the stem shortened where the
// name would grow past kMaxSafeFileName bytes. Empty when that name would
// not be a safe file name.
std::string AlternativeFileName(const std::string& path, unsigned n);

// Gives the finished temporary file tempPath the name finalPath or, when
// that name is taken, the first free AlternativeFileName; a taken name whose
// file has the same bytes is used as it is (the temporary file removed).
// resultPath is where the file is and *pExisted says whether finalPath was
// taken. False (the temporary file left where it is for the caller to
// remove) when no name could be given.
bool PlaceReceivedFile(const std::string& tempPath, const std::string& finalPath, std::string& resultPath,
                       bool* pExisted = nullptr);
