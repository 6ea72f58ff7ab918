/* SPDX-License-Identifier: MIT */
/* A C program that loads a Go c-shared library (DT_NEEDED). */
extern void CheckFixtureCreate(void);

int main(void) {
  CheckFixtureCreate();
  return 0;
}
