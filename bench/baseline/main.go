// The baseline the import and compression figures are measured against:
// Go's encoding/json decoding a scan file into plain structs that mirror the
// scan format, and Go's gzip at level 1 on the same bytes.
//
//	baseline decode FILE   decode time, live heap of the records, peak RSS
//	baseline gzip FILE     one gzip stream (level 1) of FILE's bytes
package main

import (
	"bufio"
	"compress/gzip"
	"encoding/json"
	"fmt"
	"os"
	"runtime"
	"strconv"
	"strings"
	"time"
)

// A line of /proc/self/status ("VmHWM") in bytes.
func procStatus(key string) int64 {
	b, err := os.ReadFile("/proc/self/status")
	if err != nil {
		return -1
	}
	for _, line := range strings.Split(string(b), "\n") {
		if strings.HasPrefix(line, key+":") {
			f := strings.Fields(line[len(key)+1:])
			if len(f) > 0 {
				n, _ := strconv.ParseInt(f[0], 10, 64)
				return n * 1024
			}
		}
	}
	return -1
}

func decode(path string) error {
	f, err := os.Open(path)
	if err != nil {
		return err
	}
	defer f.Close()
	var before runtime.MemStats
	runtime.GC()
	runtime.ReadMemStats(&before)
	t0 := time.Now()
	var inv Inventory
	if err := json.NewDecoder(bufio.NewReaderSize(f, 64<<10)).Decode(&inv); err != nil {
		return err
	}
	secs := time.Since(t0).Seconds()
	var after runtime.MemStats
	runtime.GC()
	runtime.ReadMemStats(&after)
	fmt.Printf("decode_s=%.3f live_MB=%.1f peak_MB=%.1f vms=%d files=%d\n", secs,
		float64(after.HeapAlloc-before.HeapAlloc)/1e6, float64(procStatus("VmHWM"))/1e6, len(inv.VMs),
		len(inv.Files))
	runtime.KeepAlive(&inv)
	return nil
}

type counter struct{ n int64 }

func (c *counter) Write(p []byte) (int, error) {
	c.n += int64(len(p))
	return len(p), nil
}

func gzipOf(path string) error {
	data, err := os.ReadFile(path)
	if err != nil {
		return err
	}
	best := 0.0
	var out counter
	for run := 0; run < 3; run++ {
		out = counter{}
		t0 := time.Now()
		z, _ := gzip.NewWriterLevel(&out, 1)
		// Fed in 64 KiB pieces, as a streamed answer is.
		for at := 0; at < len(data); at += 64 << 10 {
			end := at + 64<<10
			if end > len(data) {
				end = len(data)
			}
			if _, err := z.Write(data[at:end]); err != nil {
				return err
			}
		}
		if err := z.Close(); err != nil {
			return err
		}
		if s := time.Since(t0).Seconds(); run == 0 || s < best {
			best = s
		}
	}
	fmt.Printf("gzip_s=%.3f in_MB=%.1f out_MB=%.1f\n", best, float64(len(data))/1e6, float64(out.n)/1e6)
	return nil
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: baseline decode|gzip FILE")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "decode":
		err = decode(os.Args[2])
	case "gzip":
		err = gzipOf(os.Args[2])
	default:
		err = fmt.Errorf("unknown mode %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
