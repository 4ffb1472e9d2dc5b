-- The demo's target tables and the converter's rules for the demo IDoc type ZVKORD01
-- (segments Z2VKHDR000 order header, Z2VKITM000 item, Z2VKSUB000 item text). Runs after
-- schema.sql, unchanged on SQLite and PostgreSQL. docs/converter.md explains the rules.

-- One row per order.
create table vk_order (
  isnr      varchar(9),
  orderno   varchar(10),
  orderdate varchar(8),
  customer  varchar(10),
  currency  varchar(5),
  remark    varchar(40),
  received  varchar(8)
);

-- One row per item counted in pieces, with the order number of its header.
create table vk_item (
  orderno  varchar(10),
  itemno   varchar(6),
  material varchar(18),
  quantity varchar(15),
  unit     varchar(3),
  price    varchar(15)
);

-- vk_order: the header's fields, then two values made by templates, and the row (X). An order
-- sent again replaces its row: the presql deletes the old one by the order number.
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKHDR000', 'vk_order', '*', 1, 'ORDERNO', 'orderno', null, null,
          'DELETE FROM vk_order WHERE orderno = ''#VALUE''', null, null);
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKHDR000', 'vk_order', '*', 2, 'ORDERDATE', 'orderdate', null, null, null, null, null);
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKHDR000', 'vk_order', '*', 3, 'CUSTOMER', 'customer', null, null, null, null, null);
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKHDR000', 'vk_order', '*', 4, 'CURRENCY', 'currency', null, null, null, null, null);
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKHDR000', 'vk_order', '*', 5, 'REMARK', 'remark', null, null, null, null, null);
-- The day the converter received the order.
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKHDR000', 'vk_order', '*', 6, null, 'received', null, '#DATE8', null, null, null);
-- The last five digits of the IDoc number and the segment counter: a key per IDoc segment.
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKHDR000', 'vk_order', '*', 7, null, 'isnr', 'X', '#IDOC_ISNR', null, null, null);

-- vk_item: the header hands its order number to every item (no action), after deleting the
-- items an earlier IDoc of the order left.
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKHDR000', 'vk_item', '*', 1, 'ORDERNO', 'orderno', null, null,
          'DELETE FROM vk_item WHERE orderno = ''#VALUE''', null, null);
-- A filter first: an item in another unit than pieces stops its rules and writes no row.
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKITM000', 'vk_item', '*', 1, 'UNIT', 'unit', '=', 'PC', null, null, null);
-- Item numbers without their leading zeros.
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKITM000', 'vk_item', '*', 2, 'ITEMNO', 'itemno', null, 'NONULL', null, null, null);
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKITM000', 'vk_item', '*', 3, 'MATERIAL', 'material', null, null, null, null, null);
-- N: the item's columns are its own and are not handed on to the next item.
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKITM000', 'vk_item', '*', 4, 'QUANTITY', 'quantity', 'N', null, null, null, null);
-- The price with a decimal comma, then the row (X).
insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, format, presql, postsql, firstsql)
  values ('ZVKORD01', 'Z2VKITM000', 'vk_item', '*', 5, 'PRICE', 'price', 'X', 'COMMA', null, null, null);

-- The converter's settings; SYSTEM, the registration at the gateway, is added by whoever
-- knows the gateway's address (scripts/demo.sh).
insert into ordvik_config (key, value) values ('RFCWAIT', '10');
insert into ordvik_config (key, value) values ('ASCII39', '#');
