// The text rules of a response's header: its status code, its fields, its
// bytes in a log line.
#ifndef HTTPHEADERTEXT_H
#define HTTPHEADERTEXT_H

#include <stddef.h>

bool IsRedirectCode(int nCode);
// ASCII letters only, in place.
void LowercaseText(char* pszText);
// White space as isspace sees it in the C locale.
bool IsSpace(char c);
// A decimal number as the status line carries it: white space and a sign
// may lead, reading stops at the first non-digit, no digits give 0. Values
// beyond 32 bits saturate instead of overflowing.
int ReadSignedDecimal(const char* pszText);
// The content length: white space may lead, then a plain decimal number
// that fits in 32 bits. Returns the count of numbers read (0 or 1), as the
// "%u" conversion reports it; a sign or a larger value reads as none.
int ReadContentLength(const char* pszText, unsigned int* puValue);
// A byte that must not reach a request line: it could end the line or add
// header lines to it.
bool HasControlOrSpace(const char* pszText);
// The peer's bytes made fit for a log line: at most uMaxLength of them,
// control bytes written as \xNN; pszOut holds 4 * uMaxLength + 1 bytes.
void EscapeForLog(const unsigned char* pbyData, size_t uLength, size_t uMaxLength, char* pszOut);
// Whether an HTTP/1.1 server keeps the connection after this response
// (the header text, lowercased): unless it says "connection: close".
bool IsKeptAlive(const char* pszHeader);

#endif
