// The scan format as plain Go structs: every record with its keys in file
// order, as the program writes them.
package main

import "time"

type Source struct {
	Kind        string    `json:"kind"`
	Server      string    `json:"server"`
	Username    string    `json:"username,omitempty"`
	FullName    string    `json:"fullName"`
	Version     string    `json:"version"`
	Build       string    `json:"build"`
	APIVersion  string    `json:"apiVersion"`
	APIType     string    `json:"apiType"`
	InstanceID  string    `json:"instanceId"`
	CollectedAt time.Time `json:"collectedAt"`
	Duration    int64     `json:"duration"`
}

type Tools struct {
	Status        string `json:"status"`
	VersionStatus string `json:"versionStatus"`
	RunningStatus string `json:"runningStatus"`
	Version       string `json:"version"`
	UpgradePolicy string `json:"upgradePolicy"`
}

type Disk struct {
	Label          string `json:"label"`
	CapacityBytes  int64  `json:"capacityBytes"`
	Thin           bool   `json:"thin"`
	RDM            string `json:"rdm,omitempty"`
	Datastore      string `json:"datastore"`
	FileName       string `json:"fileName"`
	Controller     string `json:"controller"`
	ControllerType string `json:"controllerType"`
	Mode           string `json:"mode"`
	Sharing        string `json:"sharing"`
}

type NIC struct {
	Label          string   `json:"label"`
	Type           string   `json:"type"`
	Network        string   `json:"network"`
	MAC            string   `json:"mac"`
	Connected      bool     `json:"connected"`
	StartConnected bool     `json:"startConnected"`
	IPs            []string `json:"ips"`
}

type Partition struct {
	Path          string `json:"path"`
	CapacityBytes int64  `json:"capacityBytes"`
	FreeBytes     int64  `json:"freeBytes"`
}

type Snapshot struct {
	Name        string    `json:"name"`
	Description string    `json:"description"`
	Created     time.Time `json:"created"`
	SizeBytes   int64     `json:"sizeBytes"`
	Quiesced    bool      `json:"quiesced"`
	PowerState  string    `json:"powerState"`
	Current     bool      `json:"current"`
	Parent      string    `json:"parent"`
	Memory      *bool     `json:"memory,omitempty"`
}

type MediaDevice struct {
	Label     string `json:"label"`
	Kind      string `json:"kind"`
	Type      string `json:"type"`
	Backing   string `json:"backing"`
	Connected bool   `json:"connected"`
}

type VM struct {
	Origin            string        `json:"origin,omitempty"`
	Name              string        `json:"name"`
	MoRef             string        `json:"moref"`
	UUID              string        `json:"uuid"`
	InstanceUUID      string        `json:"instanceUuid"`
	Template          bool          `json:"template"`
	PowerState        string        `json:"powerState"`
	Connection        string        `json:"connection"`
	Cluster           string        `json:"cluster"`
	Host              string        `json:"host"`
	Folder            string        `json:"folder"`
	ResourcePool      string        `json:"resourcePool"`
	Datastore         string        `json:"datastore"`
	VMXPath           string        `json:"vmxPath"`
	Annotation        string        `json:"annotation"`
	GuestID           string        `json:"guestId"`
	ConfiguredOS      string        `json:"configuredOs"`
	GuestOS           string        `json:"guestOs"`
	GuestHostname     string        `json:"guestHostname"`
	PrimaryIP         string        `json:"primaryIp"`
	Firmware          string        `json:"firmware"`
	HWVersion         string        `json:"hwVersion"`
	CBTEnabled        bool          `json:"cbtEnabled"`
	BootTime          time.Time     `json:"bootTime"`
	ConfigChanged     time.Time     `json:"configChanged"`
	VCPU              int64         `json:"vcpu"`
	CoresPerSocket    int64         `json:"coresPerSocket"`
	CPUReservationMHz int64         `json:"cpuReservationMhz"`
	CPULimitMHz       int64         `json:"cpuLimitMhz"`
	CPUShares         string        `json:"cpuShares"`
	CPUHotAdd         bool          `json:"cpuHotAdd"`
	CPUUsageMHz       int64         `json:"cpuUsageMhz"`
	MemoryMB          int64         `json:"memoryMb"`
	MemReservationMB  int64         `json:"memReservationMb"`
	MemLimitMB        int64         `json:"memLimitMb"`
	MemShares         string        `json:"memShares"`
	MemHotAdd         bool          `json:"memHotAdd"`
	ActiveMemMB       int64         `json:"activeMemMb"`
	BalloonedMB       int64         `json:"balloonedMb"`
	SwappedMB         int64         `json:"swappedMb"`
	ProvisionedBytes  int64         `json:"provisionedBytes"`
	UsedBytes         int64         `json:"usedBytes"`
	Tools             Tools         `json:"tools"`
	Disks             []Disk        `json:"disks"`
	NICs              []NIC         `json:"nics"`
	Partitions        []Partition   `json:"partitions"`
	Snapshots         []Snapshot    `json:"snapshots"`
	Media             []MediaDevice `json:"media"`
}

type HostNIC struct {
	Device    string `json:"device"`
	Driver    string `json:"driver"`
	MAC       string `json:"mac"`
	SpeedMbps int64  `json:"speedMbps"`
	Duplex    bool   `json:"duplex"`
	Switch    string `json:"switch"`
}

type HBA struct {
	Device string `json:"device"`
	Type   string `json:"type"`
	Model  string `json:"model"`
	Driver string `json:"driver"`
	Status string `json:"status"`
	WWN    string `json:"wwn"`
}

type VMKernel struct {
	Device    string   `json:"device"`
	PortGroup string   `json:"portGroup"`
	IP        string   `json:"ip"`
	Netmask   string   `json:"netmask"`
	MAC       string   `json:"mac"`
	MTU       int64    `json:"mtu"`
	Services  []string `json:"services"`
}

type VSwitch struct {
	Name            string   `json:"name"`
	Ports           int64    `json:"ports"`
	MTU             int64    `json:"mtu"`
	Uplinks         []string `json:"uplinks"`
	Promiscuous     bool     `json:"promiscuous"`
	MACChanges      bool     `json:"macChanges"`
	ForgedTransmits bool     `json:"forgedTransmits"`
}

type PortGroup struct {
	Name          string   `json:"name"`
	Switch        string   `json:"switch"`
	VLAN          int64    `json:"vlan"`
	ActiveUplinks []string `json:"activeUplinks"`
}

type Multipath struct {
	Datastore string `json:"datastore"`
	LUN       string `json:"lun"`
	Policy    string `json:"policy"`
	Paths     int64  `json:"paths"`
	Active    int64  `json:"active"`
	Dead      int64  `json:"dead"`
}

type Host struct {
	Origin          string      `json:"origin,omitempty"`
	Name            string      `json:"name"`
	MoRef           string      `json:"moref"`
	Cluster         string      `json:"cluster"`
	ClusterMoRef    string      `json:"clusterMoref,omitempty"`
	Vendor          string      `json:"vendor"`
	Model           string      `json:"model"`
	Serial          string      `json:"serial"`
	BIOSVersion     string      `json:"biosVersion"`
	BIOSDate        time.Time   `json:"biosDate"`
	CPUModel        string      `json:"cpuModel"`
	CPUSockets      int64       `json:"cpuSockets"`
	CPUCores        int64       `json:"cpuCores"`
	CPUThreads      int64       `json:"cpuThreads"`
	CPUMHz          int64       `json:"cpuMhz"`
	MemoryBytes     int64       `json:"memoryBytes"`
	CPUUsageMHz     int64       `json:"cpuUsageMhz"`
	MemUsageMB      int64       `json:"memUsageMb"`
	Version         string      `json:"version"`
	Build           string      `json:"build"`
	FullName        string      `json:"fullName"`
	ConnectionState string      `json:"connectionState"`
	PowerState      string      `json:"powerState"`
	InMaintenance   bool        `json:"inMaintenance"`
	BootTime        time.Time   `json:"bootTime"`
	VMCount         int64       `json:"vmCount"`
	NTPServers      []string    `json:"ntpServers"`
	DNSServers      []string    `json:"dnsServers"`
	NICs            []HostNIC   `json:"nics"`
	HBAs            []HBA       `json:"hbas"`
	VMKernels       []VMKernel  `json:"vmkernels"`
	VSwitches       []VSwitch   `json:"vswitches"`
	PortGroups      []PortGroup `json:"portGroups"`
	Multipaths      []Multipath `json:"multipaths"`
}

type Cluster struct {
	Origin         string `json:"origin,omitempty"`
	Name           string `json:"name"`
	MoRef          string `json:"moref"`
	HAEnabled      bool   `json:"haEnabled"`
	AdmissionCtrl  bool   `json:"admissionControl"`
	DRSEnabled     bool   `json:"drsEnabled"`
	DRSBehavior    string `json:"drsBehavior"`
	EVCMode        string `json:"evcMode"`
	Hosts          int64  `json:"hosts"`
	EffectiveHosts int64  `json:"effectiveHosts"`
	TotalCPUMHz    int64  `json:"totalCpuMhz"`
	TotalMemBytes  int64  `json:"totalMemBytes"`
	CPUCores       int64  `json:"cpuCores"`
}

type ResourcePool struct {
	Origin            string `json:"origin,omitempty"`
	Name              string `json:"name"`
	Path              string `json:"path"`
	Cluster           string `json:"cluster"`
	CPUShares         string `json:"cpuShares"`
	MemShares         string `json:"memShares"`
	CPUReservationMHz int64  `json:"cpuReservationMhz"`
	CPULimitMHz       int64  `json:"cpuLimitMhz"`
	CPUExpandable     bool   `json:"cpuExpandable"`
	MemReservationMB  int64  `json:"memReservationMb"`
	MemLimitMB        int64  `json:"memLimitMb"`
	MemExpandable     bool   `json:"memExpandable"`
	VMs               int64  `json:"vms"`
}

type Datastore struct {
	Origin           string   `json:"origin,omitempty"`
	Name             string   `json:"name"`
	MoRef            string   `json:"moref"`
	Type             string   `json:"type"`
	URL              string   `json:"url"`
	CapacityBytes    int64    `json:"capacityBytes"`
	FreeBytes        int64    `json:"freeBytes"`
	UncommittedBytes int64    `json:"uncommittedBytes"`
	Accessible       bool     `json:"accessible"`
	MaintenanceMode  string   `json:"maintenanceMode"`
	Hosts            []string `json:"hosts"`
	VMCount          int64    `json:"vmCount"`
	Extents          []string `json:"extents"`
}

type DVSwitch struct {
	Origin     string `json:"origin,omitempty"`
	Name       string `json:"name"`
	Version    string `json:"version"`
	Vendor     string `json:"vendor"`
	Hosts      int64  `json:"hosts"`
	MTU        int64  `json:"mtu"`
	Uplinks    int64  `json:"uplinks"`
	NIOC       bool   `json:"nioc"`
	PortGroups int64  `json:"portGroups"`
	Ports      int64  `json:"ports"`
}

type DVPortGroup struct {
	Origin  string `json:"origin,omitempty"`
	Name    string `json:"name"`
	Switch  string `json:"switch"`
	VLAN    string `json:"vlan"`
	Ports   int64  `json:"ports"`
	Binding string `json:"binding"`
	Teaming string `json:"teaming"`
}

type License struct {
	Origin     string    `json:"origin,omitempty"`
	Name       string    `json:"name"`
	MaskedKey  string    `json:"maskedKey"`
	EditionKey string    `json:"editionKey"`
	Used       int64     `json:"used"`
	Total      int64     `json:"total"`
	CostUnit   string    `json:"costUnit"`
	Expires    time.Time `json:"expires"`
}

type DatastoreFile struct {
	Origin    string    `json:"origin,omitempty"`
	Datastore string    `json:"datastore"`
	Path      string    `json:"path"`
	Type      string    `json:"type"`
	SizeBytes int64     `json:"sizeBytes"`
	Modified  time.Time `json:"modified"`
	Orphan    string    `json:"orphan,omitempty"`
}

type UnlistedDatastore struct {
	Origin    string `json:"origin,omitempty"`
	Datastore string `json:"datastore"`
	Reason    string `json:"reason"`
}

type Inventory struct {
	SchemaVersion       int64               `json:"schemaVersion"`
	Source              Source              `json:"source"`
	VMs                 []VM                `json:"vms"`
	Hosts               []Host              `json:"hosts"`
	Clusters            []Cluster           `json:"clusters"`
	ResourcePools       []ResourcePool      `json:"resourcePools"`
	Datastores          []Datastore         `json:"datastores"`
	DVSwitches          []DVSwitch          `json:"dvSwitches"`
	DVPortGroups        []DVPortGroup       `json:"dvPortGroups"`
	Licenses            []License           `json:"licenses"`
	Files               []DatastoreFile     `json:"files"`
	FilesUnlisted       []UnlistedDatastore `json:"filesUnlisted,omitempty"`
	Sources             []Source            `json:"sources,omitempty"`
	NotCollected        []string            `json:"notCollected,omitempty"`
	NotCollectedReasons map[string]string   `json:"notCollectedReasons,omitempty"`
}
