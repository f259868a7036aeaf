// kmsim runs the govmomi vSphere simulator behind a TLS front of our own for
// the live-scan tests. The front injects faults and delays by request kind and
// counts calls. It prints its facts on stdout as KEY=value lines followed by
// READY, answers "stats" on stdin with a STATS line, and exits when stdin closes.
package main

import (
	"bufio"
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"math/big"
	"net"
	"net/http"
	"net/http/httptest"
	"net/http/httputil"
	"net/url"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

var (
	flagModel    = flag.String("model", "vpx", "vpx or esx")
	flagHosts    = flag.Int("hosts", 1, "standalone hosts (vpx)")
	flagClusters = flag.Int("clusters", 1, "clusters (vpx)")
	flagCHosts   = flag.Int("cluster-hosts", 3, "hosts per cluster (vpx)")
	flagVMs      = flag.Int("vms", 2, "VMs per host")
	flagDS       = flag.Int("datastores", 1, "datastores")
	flagPools    = flag.Int("pools", 1, "child resource pools per cluster")
	flagUser     = flag.String("user", "", "the only user name accepted (any non-empty when unset)")
	flagPass     = flag.String("pass", "", "the password of -user")
	flagNoPerm   = flag.String("noperm", "", "managed object types whose retrieval answers NoPermission")
	flagFail     = flag.String("fail", "", "managed object types whose retrieval answers a SystemError")
	flagDenyProp = flag.String("noperm-props", "", "managed object types whose properties come back in missingSet as NoPermission")
	flagExpire   = flag.String("expire", "", "managed object types whose retrieval, or methods that, answer NotAuthenticated")
	flagSlow     = flag.String("slow", "", "Type=duration: delay retrievals of that type")
	flagFailCont = flag.Int("fail-continue", 0, "fail the n-th ContinueRetrievePropertiesEx")
	flagPage     = flag.Int("default-page", 0, "page size of retrievals without maxObjects (0: all at once)")
	flagNoAccess = flag.Bool("inaccessible", false, "mark every datastore inaccessible")
	flagGzip     = flag.Bool("gzip", true, "compress answers for clients that accept gzip")
	flagTrusted  = flag.Bool("trusted", false, "sign the certificate with a CA written to a file")
	flagLegacyCN = flag.Bool("legacy-cn", false, "name the server only in the certificate's common name (localhost), with no alternative names")
	flagDir      = flag.String("dir", "", "folder for the CA and facts files (a temporary one when unset)")
	flagAddr     = flag.String("addr", "127.0.0.1:0", "where to listen (a fixed port lets a test restart the simulator there)")
	flagInstance = flag.String("instance-uuid", "", "the server's instance UUID (every simulator reports the same one when unset)")
)

var (
	mu       sync.Mutex
	calls    = map[string]int{}
	bytesOut int64
	conts    int32
)

func typesOf(s string) map[string]bool {
	m := map[string]bool{}
	for _, t := range strings.Split(s, ",") {
		if t = strings.TrimSpace(t); t != "" {
			m[t] = true
		}
	}
	return m
}

// The simulator answers a retrieval in one piece; the front cuts it into
// pages with continuation tokens the way vCenter does.
var (
	pagesMu   sync.Mutex
	pages     = map[string][]string{}
	nextToken int
	maxObjRE  = regexp.MustCompile(`<(?:[A-Za-z0-9]+:)?maxObjects>(\d+)<`)
	tokenRE   = regexp.MustCompile(`<(?:[A-Za-z0-9]+:)?token>([^<]*)<`)
	propSetRE = regexp.MustCompile(`(?s)<propSet><name>([^<]*)</name>.*?</propSet>`)
)

// denyProps turns every property of an answer into a missingSet entry with a
// NoPermission fault, as vCenter answers for a property the account may not read.
func denyProps(body string) string {
	return propSetRE.ReplaceAllString(body, `<missingSet><path>$1</path><fault><fault xsi:type="NoPermission">`+
		`<object type="Folder">group-d1</object><privilegeId>Global.Licenses</privilegeId></fault>`+
		`<localizedMessage>Permission to perform this operation was denied.</localizedMessage></fault></missingSet>`)
}

const envHead = `<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/" xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>`
const envTail = `</soapenv:Body></soapenv:Envelope>`

func splitObjects(body string) []string {
	var out []string
	for {
		i := strings.Index(body, "<objects>")
		if i < 0 {
			return out
		}
		j := strings.Index(body[i:], "</objects>")
		if j < 0 {
			return out
		}
		out = append(out, body[i:i+j+len("</objects>")])
		body = body[i+j+len("</objects>"):]
	}
}

var pageSizes = map[string]int{}

func writePageSized(w http.ResponseWriter, method string, objs []string, size int) {
	writePage(w, method, objs, size)
}

func writePage(w http.ResponseWriter, method string, objs []string, size int) {
	page, rest := objs, []string(nil)
	if len(objs) > size {
		page, rest = objs[:size], objs[size:]
	}
	token := ""
	if len(rest) > 0 {
		pagesMu.Lock()
		nextToken++
		token = fmt.Sprintf("kmsim-%d", nextToken)
		pages[token] = rest
		pageSizes[token] = size
		pagesMu.Unlock()
	}
	w.Header().Set("Content-Type", "text/xml; charset=utf-8")
	w.WriteHeader(http.StatusOK)
	fmt.Fprintf(w, "%s<%sResponse xmlns=\"urn:vim25\"><returnval>", envHead, method)
	if token != "" {
		fmt.Fprintf(w, "<token>%s</token>", token)
	}
	fmt.Fprintf(w, "%s</returnval></%sResponse>%s", strings.Join(page, ""), method, envTail)
}

var (
	methodRE = regexp.MustCompile(`<(?:[A-Za-z0-9]+:)?Body[^>]*>\s*<(?:[A-Za-z0-9]+:)?([A-Za-z_]+)`)
	typeRE   = regexp.MustCompile(`<(?:[A-Za-z0-9]+:)?propSet>\s*<(?:[A-Za-z0-9]+:)?type>([A-Za-z]+)<`)
)

func fault(w http.ResponseWriter, kind, msg, detail string) {
	w.Header().Set("Content-Type", "text/xml; charset=utf-8")
	w.WriteHeader(http.StatusInternalServerError)
	fmt.Fprintf(w, `<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/" xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>%s</faultstring><detail><%sFault xmlns="urn:vim25" xsi:type="%s">%s</%sFault></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>`,
		msg, kind, kind, detail, kind)
}

type countingWriter struct {
	http.ResponseWriter
}

func (c countingWriter) Write(b []byte) (int, error) {
	atomic.AddInt64(&bytesOut, int64(len(b)))
	return c.ResponseWriter.Write(b)
}

func front(backend *url.URL) http.Handler {
	proxy := httputil.NewSingleHostReverseProxy(backend)
	noperm, fail, expire := typesOf(*flagNoPerm), typesOf(*flagFail), typesOf(*flagExpire)
	denied := typesOf(*flagDenyProp)
	slow := map[string]time.Duration{}
	for _, kv := range strings.Split(*flagSlow, ",") {
		if i := strings.Index(kv, "="); i > 0 {
			d, err := time.ParseDuration(kv[i+1:])
			if err == nil {
				slow[kv[:i]] = d
			}
		}
	}
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		body, _ := ioutil.ReadAll(r.Body)
		r.Body.Close()
		method := ""
		if m := methodRE.FindSubmatch(body); m != nil {
			method = string(m[1])
		}
		typ := ""
		if m := typeRE.FindSubmatch(body); m != nil {
			typ = string(m[1])
		}
		mu.Lock()
		calls[method]++
		mu.Unlock()
		w = countingWriter{w}
		if expire[method] {
			fault(w, "NotAuthenticated", "The session is not authenticated.",
				`<object type="ServiceInstance">ServiceInstance</object><privilegeId>System.View</privilegeId>`)
			return
		}
		if method == "RetrievePropertiesEx" {
			if d, ok := slow[typ]; ok {
				select {
				case <-time.After(d):
				case <-r.Context().Done():
					return
				}
			}
			switch {
			case noperm[typ]:
				fault(w, "NoPermission", "Permission to perform this operation was denied.",
					`<object type="Folder">group-d1</object><privilegeId>System.Read</privilegeId>`)
				return
			case fail[typ]:
				fault(w, "SystemError", "A general system error occurred: injected", `<reason>injected</reason>`)
				return
			case expire[typ]:
				fault(w, "NotAuthenticated", "The session is not authenticated.",
					`<object type="Folder">group-d1</object><privilegeId>System.View</privilegeId>`)
				return
			}
		}
		if method == "ContinueRetrievePropertiesEx" && *flagFailCont > 0 {
			if int(atomic.AddInt32(&conts, 1)) == *flagFailCont {
				fault(w, "SystemError", "A general system error occurred: injected continuation", `<reason>injected</reason>`)
				return
			}
		}
		if method == "ContinueRetrievePropertiesEx" || method == "CancelRetrievePropertiesEx" {
			token := ""
			if m := tokenRE.FindSubmatch(body); m != nil {
				token = string(m[1])
			}
			pagesMu.Lock()
			rest, ok := pages[token]
			delete(pages, token)
			pagesMu.Unlock()
			if !ok {
				fault(w, "InvalidArgument", "A specified parameter was not correct: token", `<invalidProperty>token</invalidProperty>`)
				return
			}
			if method == "CancelRetrievePropertiesEx" {
				w.Header().Set("Content-Type", "text/xml; charset=utf-8")
				fmt.Fprintf(w, "%s<CancelRetrievePropertiesExResponse xmlns=\"urn:vim25\"></CancelRetrievePropertiesExResponse>%s", envHead, envTail)
				return
			}
			size := len(rest)
			pagesMu.Lock()
			if s, ok := pageSizes[token]; ok {
				size = s
			}
			pagesMu.Unlock()
			writePage(w, method, rest, size)
			return
		}
		r.Body = ioutil.NopCloser(bytes.NewReader(body))
		r.ContentLength = int64(len(body))
		if fileFront(w, r, proxy, method, body) {
			return
		}
		if method == "RetrievePropertiesEx" && denied[typ] {
			rec := httptest.NewRecorder()
			proxy.ServeHTTP(rec, r)
			out := rec.Body.String()
			if rec.Code == http.StatusOK {
				out = denyProps(out)
			}
			for k, v := range rec.Header() {
				w.Header()[k] = v
			}
			w.Header().Del("Content-Length")
			w.WriteHeader(rec.Code)
			io.WriteString(w, out)
			return
		}
		size := *flagPage
		if m := maxObjRE.FindSubmatch(body); m != nil {
			fmt.Sscan(string(m[1]), &size)
		}
		if method != "RetrievePropertiesEx" || size <= 0 {
			proxy.ServeHTTP(w, r)
			return
		}
		rec := httptest.NewRecorder()
		proxy.ServeHTTP(rec, r)
		if rec.Code != http.StatusOK {
			for k, v := range rec.Header() {
				w.Header()[k] = v
			}
			w.WriteHeader(rec.Code)
			w.Write(rec.Body.Bytes())
			return
		}
		writePageSized(w, method, splitObjects(rec.Body.String()), size)
	})
}

// The end of the served certificate's validity, printed for the tests.
var notAfter time.Time

func certificate(dir string) (tls.Certificate, string, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	now := time.Now()
	// Valid for five years from today, ending at noon UTC, so that the
	// certificate is never expired whatever day the tests run.
	y, m, d := now.UTC().AddDate(5, 0, 0).Date()
	notAfter = time.Date(y, m, d, 12, 0, 0, 0, time.UTC)
	leaf := &x509.Certificate{
		SerialNumber: big.NewInt(now.UnixNano()),
		Subject:      pkix.Name{CommonName: "127.0.0.1", Organization: []string{"Kestrelmark Test"}, Country: []string{"DE"}},
		NotBefore:    now.Add(-time.Hour),
		NotAfter:     notAfter,
		KeyUsage:     x509.KeyUsageDigitalSignature | x509.KeyUsageKeyEncipherment,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		IPAddresses:  []net.IP{net.ParseIP("127.0.0.1")},
		DNSNames:     []string{"localhost"},
	}
	if *flagLegacyCN {
		leaf.Subject.CommonName, leaf.IPAddresses, leaf.DNSNames = "localhost", nil, nil
	}
	parent, signer := leaf, key
	caFile := ""
	if *flagTrusted {
		caKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
		if err != nil {
			return tls.Certificate{}, "", err
		}
		ca := &x509.Certificate{
			SerialNumber:          big.NewInt(1),
			Subject:               pkix.Name{CommonName: "Kestrelmark Test CA", Organization: []string{"Kestrelmark Test"}},
			NotBefore:             now.Add(-time.Hour),
			NotAfter:              notAfter,
			KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageDigitalSignature,
			IsCA:                  true,
			BasicConstraintsValid: true,
		}
		der, err := x509.CreateCertificate(rand.Reader, ca, ca, &caKey.PublicKey, caKey)
		if err != nil {
			return tls.Certificate{}, "", err
		}
		ca, _ = x509.ParseCertificate(der)
		caFile = filepath.Join(dir, "ca.pem")
		if err := ioutil.WriteFile(caFile, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), 0o600); err != nil {
			return tls.Certificate{}, "", err
		}
		parent, signer = ca, caKey
	}
	der, err := x509.CreateCertificate(rand.Reader, leaf, parent, &key.PublicKey, signer)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, caFile, nil
}

func fingerprint(der []byte) string {
	sum := sha256.Sum256(der)
	parts := make([]string, len(sum))
	for i, b := range sum {
		parts[i] = fmt.Sprintf("%02X", b)
	}
	return strings.Join(parts, ":")
}

// The simulator's own object model, for the tests to compare a scan with.
type facts struct {
	About      types.AboutInfo `json:"about"`
	VMs        []vmFact        `json:"vms"`
	Hosts      []hostFact      `json:"hosts"`
	Clusters   []clusterFact   `json:"clusters"`
	Datastores []dsFact        `json:"datastores"`
	Pools      []poolFact      `json:"pools"`
	DVS        []string        `json:"dvs"`
	DVPG       []string        `json:"dvpg"`
	Networks   []string        `json:"networks"`
}
type vmFact struct {
	Name, PowerState, Host, Cluster, VMXPath, UUID, GuestID string
	Template                                                bool
	CPU, MemoryMB, Disks, NICs                              int
}
type hostFact struct {
	Name, Cluster, Version, Build, ConnectionState string
	VMs, Cores, NICs                               int
	MemoryBytes                                    int64
}
type clusterFact struct {
	Name  string
	Hosts int
}
type dsFact struct {
	Name, Type     string
	Capacity, Free int64
	Accessible     bool
	VMs            int
}
type poolFact struct {
	Name, Parent, ParentType, Owner string
	VMs                             int
}

func name(ref *types.ManagedObjectReference) string {
	if ref == nil {
		return ""
	}
	if e, ok := simulator.Map.Get(*ref).(mo.Entity); ok {
		return e.Entity().Name
	}
	return ""
}

func collectFacts() facts {
	var f facts
	f.About = simulator.Map.Get(vim25ServiceInstance).(*simulator.ServiceInstance).Content.About
	for _, o := range simulator.Map.All("VirtualMachine") {
		vm := o.(*simulator.VirtualMachine)
		v := vmFact{Name: vm.Name, PowerState: string(vm.Runtime.PowerState), Host: name(vm.Runtime.Host)}
		if h, ok := simulator.Map.Get(*vm.Runtime.Host).(*simulator.HostSystem); ok && h.Parent != nil && h.Parent.Type == "ClusterComputeResource" {
			v.Cluster = name(h.Parent)
		}
		if vm.Config != nil {
			v.VMXPath, v.UUID, v.GuestID, v.Template = vm.Config.Files.VmPathName, vm.Config.Uuid, vm.Config.GuestId, vm.Config.Template
			v.CPU, v.MemoryMB = int(vm.Config.Hardware.NumCPU), int(vm.Config.Hardware.MemoryMB)
			for _, d := range vm.Config.Hardware.Device {
				switch d.(type) {
				case *types.VirtualDisk:
					v.Disks++
				case types.BaseVirtualEthernetCard:
					v.NICs++
				}
			}
		}
		f.VMs = append(f.VMs, v)
	}
	for _, o := range simulator.Map.All("HostSystem") {
		h := o.(*simulator.HostSystem)
		hf := hostFact{Name: h.Name, ConnectionState: string(h.Runtime.ConnectionState), VMs: len(h.Vm)}
		if h.Parent != nil && h.Parent.Type == "ClusterComputeResource" {
			hf.Cluster = name(h.Parent)
		}
		if h.Summary.Config.Product != nil {
			hf.Version, hf.Build = h.Summary.Config.Product.Version, h.Summary.Config.Product.Build
		}
		if h.Summary.Hardware != nil {
			hf.Cores, hf.MemoryBytes = int(h.Summary.Hardware.NumCpuCores), h.Summary.Hardware.MemorySize
		}
		if h.Config != nil && h.Config.Network != nil {
			hf.NICs = len(h.Config.Network.Pnic)
		}
		f.Hosts = append(f.Hosts, hf)
	}
	for _, o := range simulator.Map.All("ClusterComputeResource") {
		c := o.(*simulator.ClusterComputeResource)
		f.Clusters = append(f.Clusters, clusterFact{Name: c.Name, Hosts: len(c.Host)})
	}
	for _, o := range simulator.Map.All("Datastore") {
		d := o.(*simulator.Datastore)
		f.Datastores = append(f.Datastores, dsFact{Name: d.Name, Type: d.Summary.Type, Capacity: d.Summary.Capacity,
			Free: d.Summary.FreeSpace, Accessible: d.Summary.Accessible, VMs: len(d.Vm)})
	}
	for _, kind := range []string{"ResourcePool", "VirtualApp"} {
		for _, o := range simulator.Map.All(kind) {
			var p *mo.ResourcePool
			switch x := o.(type) {
			case *simulator.ResourcePool:
				p = &x.ResourcePool
			case *simulator.VirtualApp:
				p = &x.ResourcePool
			default:
				continue
			}
			pf := poolFact{Name: p.Name, Parent: name(p.Parent), Owner: name(&p.Owner), VMs: len(p.Vm)}
			if p.Parent != nil {
				pf.ParentType = p.Parent.Type
			}
			f.Pools = append(f.Pools, pf)
		}
	}
	for _, kind := range []string{"DistributedVirtualSwitch", "VmwareDistributedVirtualSwitch"} {
		for _, o := range simulator.Map.All(kind) {
			f.DVS = append(f.DVS, o.(mo.Entity).Entity().Name)
		}
	}
	for _, o := range simulator.Map.All("DistributedVirtualPortgroup") {
		pg := o.(*simulator.DistributedVirtualPortgroup)
		if pg.Config.Uplink != nil && *pg.Config.Uplink {
			continue // not listed by the scan
		}
		f.DVPG = append(f.DVPG, pg.Name)
	}
	sort.Strings(f.DVS)
	sort.Strings(f.DVPG)
	return f
}

func main() {
	flag.Parse()
	if os.Getenv("KMSIM_TRACE") != "" {
		simulator.Trace = true
		simulator.TraceFile = os.Stderr
	}
	dir := *flagDir
	if dir == "" {
		d, err := ioutil.TempDir("", "kmsim-")
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		defer os.RemoveAll(d)
		dir = d
	}
	var model *simulator.Model
	if *flagModel == "esx" {
		model = simulator.ESX()
	} else {
		model = simulator.VPX()
		model.Host, model.Cluster, model.ClusterHost = *flagHosts, *flagClusters, *flagCHosts
		model.Pool = *flagPools
	}
	model.Machine, model.Datastore = *flagVMs, *flagDS
	if *flagInstance != "" {
		model.ServiceContent.About.InstanceUuid = *flagInstance
	}
	if err := model.Create(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer model.Remove()
	if *flagNoAccess {
		for _, o := range simulator.Map.All("Datastore") {
			o.(*simulator.Datastore).Summary.Accessible = false
		}
	}
	if *flagUser != "" {
		model.Service.Listen = &url.URL{User: url.UserPassword(*flagUser, *flagPass)}
	}
	sim := model.Service.NewServer()
	defer sim.Close()
	backend := &url.URL{Scheme: sim.URL.Scheme, Host: sim.URL.Host}

	cert, caFile, err := certificate(dir)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	ln, err := net.Listen("tcp", *flagAddr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	srv := &http.Server{Handler: redirectWrap(gzipWrap(front(backend))), TLSConfig: &tls.Config{Certificates: []tls.Certificate{cert}}}
	go srv.ServeTLS(ln, "", "")
	defer srv.Close()

	factsFile := filepath.Join(dir, "facts.json")
	data, _ := json.Marshal(collectFacts())
	if err := ioutil.WriteFile(factsFile, data, 0o600); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("URL=https://%s/sdk\n", ln.Addr().String())
	fmt.Printf("SERVER=%s\n", ln.Addr().String())
	fmt.Printf("FINGERPRINT=%s\n", fingerprint(cert.Certificate[0]))
	fmt.Printf("CAFILE=%s\n", caFile)
	fmt.Printf("NOTAFTER=%s\n", notAfter.Format(time.RFC3339))
	fmt.Printf("FACTS=%s\n", factsFile)
	fmt.Println("READY")

	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		if strings.TrimSpace(in.Text()) == "stats" {
			mu.Lock()
			out, _ := json.Marshal(map[string]interface{}{"calls": calls, "bytes": atomic.LoadInt64(&bytesOut)})
			mu.Unlock()
			fmt.Printf("STATS %s\n", out)
		}
	}
	_ = io.EOF
}

var vim25ServiceInstance = types.ManagedObjectReference{Type: "ServiceInstance", Value: "ServiceInstance"}
