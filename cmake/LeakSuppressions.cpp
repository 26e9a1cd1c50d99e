// Leak reports the sanitizer build must not fail on: KSeExpr's lexer does
// not free the name it copied for some tokens when a syntax error ends the
// parse. That leak is the library's, not ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:SeExprlex\n";
}
