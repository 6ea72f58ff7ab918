// SPDX-License-Identifier: MIT
// A cgo program: Go code that calls C, and that creates a shared-memory
// file itself, with Go's own system calls.
package main

/*
static int twice(int n) { return 2 * n; }
*/
import "C"
import "os"

func main() {
	if C.twice(1) != 2 {
		os.Exit(1)
	}
	f, err := os.Create("/dev/shm/shm-check-fixture-go")
	if err == nil {
		f.Close()
	}
}
