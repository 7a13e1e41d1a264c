#pragma once
// ParseExpression: reads the text of an expression into a tree of the value
// nodes of ExprValues.h and ExprFunctions.h. The server's content filters
// join the outcomes of a rule's conditions as "TRUE  AND  FALSE  OR  TRUE",
// parse the text and read the root as an integer (above 0: a match).
//
// Syntax, loosest binding first, every level left-associative:
//   relations  = <> < > <= >=            (a = b = c is (a = b) = c)
//   adding     + - OR XOR
//   terms      * / DIV MOD AND SHL SHR
//   power      ^
//   property   object.Name
//   factor     NOT, unary + and -; 'text' ('' for a quote, 256 bytes at
//              most); $hex; digits with one "." and an exponent "E", "E-";
//              (expression); TRUE, FALSE; IF(c, a, b); the kind names as
//              typecasts; the numeric and text functions; identifiers of
//              the caller's resolver.
// Names and operator words ignore ASCII case; a two- or three-letter word
// that begins an operator word reads as that operator (AN is AND), a word
// of four letters or more never. Bytes 1 to 32 are blanks; a zero byte ends
// the text.
//
// Errors raise EExpression with the message of the fault and no position;
// an integer literal beyond 32 bits and a float literal beyond the double's
// range raise EConvertError. A tree deeper than MaxExpressionDepth nodes,
// or brackets, unary operators and parameter lists nested more than
// MaxExpressionNesting levels, raise EExpression "Expression too complex",
// so that no text can exhaust the stack of the parse, the reads or the
// release of the tree. Nothing of a partly built tree survives an error.
//
// Thread-safety: the parser keeps its state in the call; several threads
// may parse at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/ExprFunctions.h"
#include "lib/ExprValues.h"

namespace corvane {

// The caller's resolver of identifiers that are not built in. It receives
// the upper-cased identifier and its parameter list (null when the
// identifier had no parentheses) and returns a node or null. A node it
// returns should take the list over (move it out); a list left in place is
// released by the parser.
using TIdentifierFunction =
    std::function<IValuePtr(const std::string& Identifier, std::unique_ptr<TParameterList>& ParameterList)>;

inline constexpr int32_t MaxExpressionDepth = 4096;
inline constexpr int32_t MaxExpressionNesting = 200;

// The root of the tree of Text. IdentifierFunction may be empty.
IValuePtr ParseExpression(std::string_view Text, const TIdentifierFunction& IdentifierFunction = nullptr);

} // namespace corvane
