/* SPDX-License-Identifier: MIT */
/* A program that needs libdep.so.1; with ALIAS, one that needs libalias.so
   and then libmiddle.so, which needs libdep.so.1. It imports no route
   itself: what it reaches, it reaches through them. */
#ifdef ALIAS
extern int alias(void);
extern int middle(void);

int main(void) { return alias() + middle(); }
#else
extern int dep(void);

int main(void) { return dep(); }
#endif
