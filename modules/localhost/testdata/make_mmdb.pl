#!/usr/bin/perl
# Writes the GeoIP test databases into the folder given: GeoLite2-City.mmdb,
# GeoLite2-ASN.mmdb and DBIP-City-Lite.mmdb, with entries for 203.0.113.0/24
# and 2001:db8::/32 (documentation ranges, so reserved networks are kept).
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $dir = shift or die "usage: make_mmdb.pl <folder>\n";

my %city_types = (
  city => 'map', names => 'map', en => 'utf8_string', country => 'map', iso_code => 'utf8_string',
  location => 'map', latitude => 'double', longitude => 'double',
);
my %asn_types = (autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string');

sub write_db {
  my ($file, $type, $types, $entries) = @_;
  my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6, record_size => 28, database_type => $type, languages => ['en'],
    description => { en => 'test database' }, map_key_type_callback => sub { $types->{ $_[0] } },
    remove_reserved_networks => 0, alias_ipv6_to_ipv4 => 1,
  );
  $tree->insert_network($_->[0], $_->[1]) for @$entries;
  open my $fh, '>:raw', "$dir/$file" or die "$file: $!";
  $tree->write_tree($fh);
  close $fh;
}

my $city = [
  ['203.0.113.0/24', { city => { names => { en => 'Testville' } }, country => { iso_code => 'NZ' },
                       location => { latitude => -41.25, longitude => 174.75 } }],
  ['2001:db8::/32', { country => { iso_code => 'DE' } }],
];
write_db('GeoLite2-City.mmdb', 'GeoLite2-City', \%city_types, $city);
write_db('DBIP-City-Lite.mmdb', 'DBIP-City-Lite', \%city_types, $city);
write_db('GeoLite2-ASN.mmdb', 'GeoLite2-ASN', \%asn_types, [
  ['203.0.113.0/24', { autonomous_system_number => 64500, autonomous_system_organization => 'Example Net' }],
  ['2001:db8::/32', { autonomous_system_number => 64501, autonomous_system_organization => 'Doc Six' }],
]);
