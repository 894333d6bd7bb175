/*
 * Gives the compile-time code tables external names: each pointer is set to the first element of a
 * constexpr array from the internal header, so that users of the public header need not compile
 * the tables' construction.
 */
#include "faxdoc/t4_tables.h"

#include "faxdoc/t4_tables_int.h"

namespace tarvik {

using namespace t4tables;

const T4DecodeEntry *const whiteFastTable = kWhiteFast.data();
const T4DecodeEntry *const blackFastTable = kBlackFast.data();
const T4DecodeEntry *const mrFastTable = kModeFast.data();

const T4Code *const whiteEncodeTable = kWhiteTerm.data();
const T4Code *const blackEncodeTable = kBlackTerm.data();
const T4Code *const whiteMakeUpEncodeTable = kWhiteMake.data();
const T4Code *const blackMakeUpEncodeTable = kBlackMake.data();
// Index is colour * 2, plus 1 for make-up codes: black make-up is entry 3.
const T4Code *const t4EncodeTables[4] = {kWhiteTerm.data(), kWhiteMake.data(), kBlackTerm.data(),
                                         kBlackMake.data()};
const T4Code *const mrEncodeTable = kModeCodes.data();
const T4DecodeEntry *const whiteDecodeTable = kWhiteDecode.data();
const T4DecodeEntry *const blackDecodeTable = kBlackDecode.data();
const T4DecodeEntry *const mrDecodeTable = kModeDecode.data();

}  // namespace tarvik
