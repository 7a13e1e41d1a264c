#pragma once
// Bayesian word lists: the tokens of a message or a text, with CJK n-grams.
//
// A stand-in: until it is built a word list holds nothing.

namespace corvane {

struct TWordList;

// Frees a list made by this unit (null is fine).
void FreeWordList(TWordList* List);

} // namespace corvane
