package main

// Datastore search faults for the file-scan tests: files put on a datastore's
// folder before the first search, datastores whose search answers a fault,
// and datastores whose search task never ends (until it is cancelled).

import (
	"flag"
	"fmt"
	"io/ioutil"
	"net/http"
	"net/http/httptest"
	"os"
	"path/filepath"
	"regexp"
	"strings"
	"sync"

	"github.com/vmware/govmomi/simulator"
)

var (
	flagPut          = flag.String("put", "", "comma-separated DS/path files to create on the datastores before the first search")
	flagSearchNoPerm = flag.String("search-noperm", "", "datastores whose search answers NoPermission")
	flagSearchFail   = flag.String("search-fail", "", "datastores whose search answers a SystemError")
	flagSearchHang   = flag.String("search-hang", "", "datastores whose search task stays running")
)

var (
	putOnce   sync.Once
	hangMu    sync.Mutex
	hangTasks = map[string]bool{}
	dsPathRE  = regexp.MustCompile(`<(?:[A-Za-z0-9]+:)?datastorePath>\[([^\]]*)\]`)
	taskRefRE = regexp.MustCompile(`type="Task"[^>]*>([^<]+)<`)
)

// putFiles creates the files of -put under their datastores' folders.
func putFiles() {
	for _, item := range strings.Split(*flagPut, ",") {
		item = strings.TrimSpace(item)
		i := strings.Index(item, "/")
		if i <= 0 {
			continue
		}
		var ds *simulator.Datastore
		for _, o := range simulator.Map.All("Datastore") {
			if d, ok := o.(*simulator.Datastore); ok && d.Name == item[:i] {
				ds = d
			}
		}
		if ds == nil {
			fmt.Fprintf(os.Stderr, "put: no datastore %s\n", item[:i])
			continue
		}
		p := filepath.Join(ds.Info.GetDatastoreInfo().Url, filepath.FromSlash(item[i+1:]))
		_ = os.MkdirAll(filepath.Dir(p), 0o700)
		if err := ioutil.WriteFile(p, []byte("kmsim"), 0o600); err != nil {
			fmt.Fprintf(os.Stderr, "put: %v\n", err)
		}
	}
}

func soapAnswer(w http.ResponseWriter, method, inner string) {
	w.Header().Set("Content-Type", "text/xml; charset=utf-8")
	w.WriteHeader(http.StatusOK)
	fmt.Fprintf(w, `%s<%sResponse xmlns="urn:vim25">%s</%sResponse>%s`, envHead, method, inner, method, envTail)
}

func isHung(body []byte) (string, bool) {
	m := taskRefRE.FindSubmatch(body)
	if m == nil {
		return "", false
	}
	hangMu.Lock()
	defer hangMu.Unlock()
	return string(m[1]), hangTasks[string(m[1])]
}

// fileFront answers the requests the file-scan faults concern; false leaves
// the request to the simulator.
func fileFront(w http.ResponseWriter, r *http.Request, proxy http.Handler, method string, body []byte) bool {
	putOnce.Do(putFiles)
	switch method {
	case "SearchDatastoreSubFolders_Task":
		m := dsPathRE.FindSubmatch(body)
		if m == nil {
			return false
		}
		ds := string(m[1])
		switch {
		case typesOf(*flagSearchNoPerm)[ds]:
			fault(w, "NoPermission", "Permission to perform this operation was denied.",
				`<object type="Datastore">datastore-1</object><privilegeId>Datastore.Browse</privilegeId>`)
			return true
		case typesOf(*flagSearchFail)[ds]:
			fault(w, "SystemError", "A general system error occurred: injected search failure", `<reason>injected</reason>`)
			return true
		case typesOf(*flagSearchHang)[ds]:
			rec := httptest.NewRecorder()
			proxy.ServeHTTP(rec, r)
			if t := taskRefRE.FindSubmatch(rec.Body.Bytes()); t != nil {
				hangMu.Lock()
				hangTasks[string(t[1])] = true
				hangMu.Unlock()
			}
			for k, v := range rec.Header() {
				w.Header()[k] = v
			}
			w.WriteHeader(rec.Code)
			w.Write(rec.Body.Bytes())
			return true
		}
	case "RetrievePropertiesEx":
		if task, ok := isHung(body); ok {
			soapAnswer(w, method, fmt.Sprintf(`<returnval><objects><obj type="Task">%s</obj><propSet><name>info.state</name>`+
				`<val xsi:type="TaskInfoState">running</val></propSet></objects></returnval>`, task))
			return true
		}
	case "CancelTask":
		if _, ok := isHung(body); ok {
			soapAnswer(w, method, "")
			return true
		}
	}
	return false
}
