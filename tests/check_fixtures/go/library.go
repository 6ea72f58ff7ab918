// SPDX-License-Identifier: MIT
// A Go library for C programs (-buildmode=c-shared): its exported function
// creates a shared-memory file with Go's own system calls.
package main

import "C"
import "os"

//export CheckFixtureCreate
func CheckFixtureCreate() {
	f, err := os.Create("/dev/shm/shm-check-fixture-go")
	if err == nil {
		f.Close()
	}
}

func main() {}
