#pragma once
// Row details of the four kinds of object most views are about (VMs, hosts,
// datastores, datastore files) and the two list sections other details
// reuse. Details are built on request from the index; nothing is stored.
#include <string>
#include <string_view>
#include <vector>

#include "inventory/records.hpp"
#include "report/index.hpp"
#include "report/model.hpp"

namespace km::report {

// Ten sections: General, Configuration, CPU, Memory, VMware Tools, Virtual
// disks, Network adapters, Guest partitions, Snapshots, CD/DVD & USB.
std::vector<Section> vmDetail(const Index& ix, const inventory::VM& vm);
// Eight sections: General, Hardware, Usage, Physical NICs, VMkernel adapters,
// Storage adapters, Storage paths, Virtual machines.
std::vector<Section> hostDetail(const Index& ix, const inventory::Host& h);
// Five sections: General, Space, Mounted on hosts, Virtual machines, Largest files.
std::vector<Section> datastoreDetail(const Index& ix, const inventory::Datastore& ds);
// One section "File".
std::vector<Section> fileDetail(const inventory::DatastoreFile& f);

// Columns VM, Power, Host, Provisioned, one row per VM in the given order.
Section vmListSection(std::string title, Index::VMs vms, std::string empty);
// "Hosts": Host, Version, CPU used, Memory used, State.
Section hostListSection(Index::Hosts hosts);

// Detail functions for rows (no allocation). `lead`, when given, must be a
// string literal: the title of the section brought to the front
// (leadingSection). The records must be the index's own.
DetailFn vmDetailFn(const Index& ix, const inventory::VM& vm, const char* lead = nullptr);
DetailFn hostDetailFn(const Index& ix, const inventory::Host& h, const char* lead = nullptr);
DetailFn datastoreDetailFn(const Index& ix, const inventory::Datastore& ds);
DetailFn fileDetailFn(const inventory::DatastoreFile& f);

// A field whose empty value reads "—".
Field field(std::string_view label, std::string_view value);

}  // namespace km::report
