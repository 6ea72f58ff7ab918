/* SPDX-License-Identifier: MIT */
/* A library of 512 exported functions, so that the linker's GNU hash table
   has many buckets and a Bloom filter of several words; with CGO, one more:
   the name that Go's cgo runtime defines in every file it is linked into. */
#define F(n) \
  int export_##n(void) { return n; }
#define F4(n) F(n##0) F(n##1) F(n##2) F(n##3)
#define F16(n) F4(n##0) F4(n##1) F4(n##2) F4(n##3)
#define F64(n) F16(n##0) F16(n##1) F16(n##2) F16(n##3)
#define F256(n) F64(n##0) F64(n##1) F64(n##2) F64(n##3)
F256(1)
F256(2)
#ifdef CGO
void crosscall2(void) {}
#endif
