package main

import (
	"flag"
	"net/http"
	"sync/atomic"
)

var (
	flagRedirect = flag.Bool("redirect", false, "answer every request with a redirect to another server")
	redirects    int64
)

// redirectWrap answers 302 the way a load balancer in front of vCenter might;
// the client must not follow it.
func redirectWrap(h http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if !*flagRedirect {
			h.ServeHTTP(w, r)
			return
		}
		atomic.AddInt64(&redirects, 1)
		mu.Lock()
		calls["redirected"]++
		mu.Unlock()
		http.Redirect(w, r, "https://elsewhere.invalid/sdk", http.StatusFound)
	})
}
