-- The sender's part of the demo database (after schema.sql): how a work unit of type ORD
-- becomes an IDoc of the demo type ZVKORD01, the settings of talvex without the address of
-- SAP (scripts/demo.sh adds SAPLOGIN with sapsim's port), and three new work units.

insert into talvburtype (stype, idoctyp, mestyp, sndprn) values ('ORD', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT');

-- One header, one item and its text, in this order.
insert into talvidocstr (idoctyp, idoc_seg, pos) values ('ZVKORD01', 'Z1VKHDR', 1);
insert into talvidocstr (idoctyp, idoc_seg, pos) values ('ZVKORD01', 'Z1VKITM', 2);
insert into talvidocstr (idoctyp, idoc_seg, pos) values ('ZVKORD01', 'Z1VKSUB', 3);

-- The unit's data: order number 10, currency 5, customer 10, item 6, material 18,
-- quantity 6, text 30 characters; the order date, the station and the unit are constants.
insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values
  ('ORD', 'Z1VKHDR', 'ORDERNO',   10, '1',  NULL,       NULL),
  ('ORD', 'Z1VKHDR', 'CURRENCY',   5, '2',  NULL,       NULL),
  ('ORD', 'Z1VKHDR', 'CUSTOMER',  10, '3',  NULL,       NULL),
  ('ORD', 'Z1VKHDR', 'ORDERDATE',  0, 'K',  '#DATE',    NULL),
  ('ORD', 'Z1VKHDR', 'REMARK',     0, 'K',  '#STATION', NULL),
  ('ORD', 'Z1VKITM', 'ITEMNO',     6, '4',  NULL,       NULL),
  ('ORD', 'Z1VKITM', 'MATERIAL',  18, '5',  NULL,       NULL),
  ('ORD', 'Z1VKITM', 'QUANTITY',   6, '6',  NULL,       'NONULL'),
  ('ORD', 'Z1VKITM', 'UNIT',       0, 'K',  'PCE',      NULL),
  ('ORD', 'Z1VKSUB', 'TEXTID',     0, 'K',  'ZT01',     NULL),
  ('ORD', 'Z1VKSUB', 'TEXTLINE',  30, '7',  NULL,       NULL);

insert into kesk_config (key, value) values ('USER', 'DEMO');
insert into kesk_config (key, value) values ('PASSWORD', 'demo-only-1');
insert into kesk_config (key, value) values ('CLIENT', '100');
insert into kesk_config (key, value) values ('LANGUAGE', 'E');
insert into kesk_config (key, value) values ('IDOCVERSION', '4');
insert into kesk_config (key, value) values ('WAIT', '1000');

insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) values
  ('ORD', '01', 1, '20080302140000',
   '4500000101EUR  CUST000001000010MAT-BOLT-M8       000250Bolts for the north line      ', 'NORTH');
insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) values
  ('ORD', '01', 2, '20080302140100',
   '4500000102EUR  CUST000002000010MAT-NUT-M8        001000Nuts, zinc plated             ', 'SOUTH');
insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) values
  ('ORD', '01', 3, '20080302140200',
   '4500000103CHF  CUST000003000020MAT-WASHER-8      000500Washers for the west depot    ', 'WEST');
