/* SPDX-License-Identifier: MIT */
/* A library for the checker's tests of the loader's choices: its FUNCTION
   (dep unless named) calls ROUTE, which tells which copy was found. The
   route is declared here, not from a header, so that any route takes the
   same call; no test ever calls it. */
#ifndef FUNCTION
#define FUNCTION dep
#endif

extern int ROUTE(const char *, const char *);

int FUNCTION(void) { return ROUTE("/nonexistent/check-fixture", "/nonexistent/check-fixture"); }
